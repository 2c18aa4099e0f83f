#include "platform/net/sdp_check.hpp"

#include <optional>

#include "util/base64.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velmora {

namespace {

// The description's lines without their line ends (CRLF or LF).
std::vector<std::string_view> sdp_lines(std::string_view sdp) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= sdp.size()) {
        size_t end = sdp.find('\n', start);
        if (end == std::string_view::npos) end = sdp.size();
        std::string_view line = sdp.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "AB:CD:…" with exactly 32 pairs, as the 32 bytes.
std::optional<std::string> fingerprint_bytes(std::string_view text) {
    if (text.size() != 32 * 3 - 1) return std::nullopt;
    std::string bytes;
    for (size_t i = 0; i < 32; ++i) {
        int hi = hex_digit(text[i * 3]);
        int lo = hex_digit(text[i * 3 + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        if (i < 31 && text[i * 3 + 2] != ':') return std::nullopt;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return bytes;
}

// A media line that carries data channels: "m=application <port> UDP/DTLS/SCTP webrtc-datachannel"
// or the older "m=application <port> DTLS/SCTP <sctp port>".
bool is_data_channel_media(std::string_view line) {
    auto w = words(line.substr(2));
    if (w.size() < 4 || w[0] != "application") return false;
    return w[2] == "UDP/DTLS/SCTP" || w[2] == "DTLS/SCTP" || w[2] == "TCP/DTLS/SCTP";
}

std::string_view attribute_value(std::string_view line, std::string_view name) {
    // line is "a=<name>:<value>"
    std::string_view rest = line.substr(2 + name.size() + 1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return rest;
}

bool has_attribute(std::string_view line, std::string_view name) {
    return starts_with(line, "a=") && line.size() > 2 + name.size() && line.substr(2, name.size()) == name &&
           line[2 + name.size()] == ':';
}

}  // namespace

std::vector<std::string> sdp_missing_parts(std::string_view sdp) {
    auto lines = sdp_lines(sdp);
    bool version = !lines.empty() && lines.front() == "v=0";
    bool data_channel = false, ufrag = false, pwd = false, setup = false;
    for (auto line : lines) {
        if (starts_with(line, "m=") && is_data_channel_media(line)) data_channel = true;
        if (has_attribute(line, "ice-ufrag") && !attribute_value(line, "ice-ufrag").empty()) ufrag = true;
        if (has_attribute(line, "ice-pwd") && !attribute_value(line, "ice-pwd").empty()) pwd = true;
        if (has_attribute(line, "setup")) {
            auto v = attribute_value(line, "setup");
            if (v == "actpass" || v == "active" || v == "passive") setup = true;
        }
    }
    bool fingerprint = !sdp_sha256_fingerprints(sdp).empty();
    std::vector<std::string> missing;
    if (!version) missing.emplace_back("v=0");
    if (!data_channel) missing.emplace_back("a data channel");
    if (!ufrag) missing.emplace_back("ice-ufrag");
    if (!pwd) missing.emplace_back("ice-pwd");
    if (!fingerprint) missing.emplace_back("a sha-256 fingerprint");
    if (!setup) missing.emplace_back("a valid setup");
    return missing;
}

std::string sdp_missing_sentence(const std::vector<std::string>& missing) {
    std::string out = "it lacks ";
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) out += i + 1 == missing.size() ? " and " : ", ";
        out += missing[i];
    }
    return out;
}

std::vector<std::string> sdp_sha256_fingerprints(std::string_view sdp) {
    std::vector<std::string> out;
    for (auto line : sdp_lines(sdp)) {
        if (!has_attribute(line, "fingerprint")) continue;
        auto w = words(attribute_value(line, "fingerprint"));
        if (w.size() != 2 || ascii_lower(w[0]) != "sha-256") continue;
        if (auto bytes = fingerprint_bytes(w[1])) out.push_back(std::move(*bytes));
    }
    return out;
}

std::string pem_certificate_sha256(std::string_view pem) {
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    size_t b = pem.find(begin);
    if (b == std::string_view::npos) return {};
    size_t e = pem.find(end, b + begin.size());
    if (e == std::string_view::npos) return {};
    std::string body;
    for (char c : pem.substr(b + begin.size(), e - b - begin.size()))
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
    auto der = base64_decode(body);
    if (!der || der->empty()) return {};
    return sha256_bytes(*der);
}

}  // namespace velmora
