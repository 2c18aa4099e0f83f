#include "platform/net/sdp_check.hpp"

#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/sha256.hpp"

namespace velmora {
namespace {

constexpr const char* kFingerprint =
    "a=fingerprint:sha-256 "
    "9F:2C:41:00:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:10\r\n";

std::string offer_without(const std::string& left_out) {
    std::string lines[] = {
        "v=0\r\n",
        "o=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n",
        "a=ice-ufrag:Abcd\r\n",
        "a=ice-pwd:0123456789012345678901\r\n",
        kFingerprint,
        "a=setup:actpass\r\n",
        "a=sctp-port:5000\r\n",
    };
    std::string out;
    for (auto& line : lines)
        if (line.find(left_out) == std::string::npos || left_out.empty()) out += line;
    return out;
}

TEST(SdpCheck, NamesWhatADataChannelDescriptionLacks) {
    struct Case {
        std::string sdp;
        std::vector<std::string> missing;
    };
    std::string full = offer_without("");
    std::string bad_setup = full;
    bad_setup.replace(bad_setup.find("actpass"), 7, "holdconn");
    std::string audio_only = full;
    audio_only.replace(audio_only.find("application 9 UDP/DTLS/SCTP webrtc-datachannel"), 46,
                       "audio 9 UDP/TLS/RTP/SAVPF 111");
    std::string legacy = full;
    legacy.replace(legacy.find("UDP/DTLS/SCTP webrtc-datachannel"), 32, "DTLS/SCTP 5000");
    std::string sha1 = full;
    sha1.replace(sha1.find("sha-256"), 7, "sha-1");
    std::string short_fp = full;
    short_fp.replace(short_fp.find(":10\r\n"), 3, "");
    std::string lf_only;
    for (char c : full)
        if (c != '\r') lf_only += c;
    for (const auto& [sdp, missing] : std::initializer_list<Case>{
             {full, {}},
             {lf_only, {}},
             {legacy, {}},
             {"hello", {"v=0", "a data channel", "ice-ufrag", "ice-pwd", "a sha-256 fingerprint", "a valid setup"}},
             {"", {"v=0", "a data channel", "ice-ufrag", "ice-pwd", "a sha-256 fingerprint", "a valid setup"}},
             {offer_without("v=0"), {"v=0"}},
             {offer_without("m=application"), {"a data channel"}},
             {audio_only, {"a data channel"}},
             {offer_without("ice-ufrag"), {"ice-ufrag"}},
             {offer_without("ice-pwd"), {"ice-pwd"}},
             {offer_without("fingerprint"), {"a sha-256 fingerprint"}},
             {sha1, {"a sha-256 fingerprint"}},
             {short_fp, {"a sha-256 fingerprint"}},
             {offer_without("setup"), {"a valid setup"}},
             {bad_setup, {"a valid setup"}},
         })
        EXPECT_EQ(sdp_missing_parts(sdp), missing) << sdp;
}

TEST(SdpCheck, SentenceListsTheMissingParts) {
    EXPECT_EQ(sdp_missing_sentence({"ice-pwd"}), "it lacks ice-pwd");
    EXPECT_EQ(sdp_missing_sentence({"ice-pwd", "a sha-256 fingerprint"}), "it lacks ice-pwd and a sha-256 fingerprint");
    EXPECT_EQ(sdp_missing_sentence({"v=0", "ice-ufrag", "a valid setup"}), "it lacks v=0, ice-ufrag and a valid setup");
}

TEST(SdpCheck, ReadsEverySha256FingerprintAsBytes) {
    auto fps = sdp_sha256_fingerprints(offer_without(""));
    ASSERT_EQ(fps.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(fps[0][0]), 0x9F);
    EXPECT_EQ(static_cast<unsigned char>(fps[0][31]), 0x10);
    std::string upper_name = offer_without("") +
                             "a=fingerprint:SHA-256 "
                             "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff\r\n";
    EXPECT_EQ(sdp_sha256_fingerprints(upper_name).size(), 2u);
}

TEST(SdpCheck, CertificateDigestIsTheHashOfItsDerBytes) {
    std::string der = "not really a certificate, but bytes all the same";
    std::string b64 = base64_encode(der);
    std::string pem = "-----BEGIN CERTIFICATE-----\n" + b64.substr(0, 20) + "\n" + b64.substr(20) +
                      "\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(pem_certificate_sha256(pem), sha256_bytes(der));
    EXPECT_EQ(pem_certificate_sha256("no certificate here"), "");
    EXPECT_EQ(pem_certificate_sha256("-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----"), "");
}

}  // namespace
}  // namespace velmora
