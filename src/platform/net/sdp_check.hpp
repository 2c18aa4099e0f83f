#pragma once
// What a session description from another computer must carry before it is handed to the WebRTC
// stack, whose parser takes any text: the stack would otherwise build a connection from a
// description with no data channel, no ICE credentials or no certificate fingerprint to hold the
// peer to. Pure text work, so it is checked without a pipeline.
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The things a data-channel description needs that this one lacks, in a fixed order, named for a
// sentence: "v=0", "a data channel", "ice-ufrag", "ice-pwd", "a sha-256 fingerprint", "a valid
// setup". Empty when nothing is missing.
std::vector<std::string> sdp_missing_parts(std::string_view sdp);

// "it lacks v=0, ice-pwd and a sha-256 fingerprint" for what sdp_missing_parts found.
std::string sdp_missing_sentence(const std::vector<std::string>& missing);

// The sha-256 fingerprints of a description (session or media level), each as its 32 bytes.
// Malformed ones are left out.
std::vector<std::string> sdp_sha256_fingerprints(std::string_view sdp);

// The SHA-256 of the DER form of a PEM certificate (its first certificate block); empty when the
// text holds none.
std::string pem_certificate_sha256(std::string_view pem);

}  // namespace velmora
