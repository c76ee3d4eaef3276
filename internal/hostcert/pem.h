// PEM blocks: the text armour around certificates and keys.
//
// Decoding is lenient in the way certificate files need: text before, between and after blocks is
// ignored, and a block that is malformed (no matching END line, bad base64) is skipped so that the
// search goes on after its BEGIN line. Header lines at the top of a block ("Proc-Type: 4,ENCRYPTED")
// are kept apart from the contents.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::hostcert {

struct PEMBlock {
  std::string Type;   // the label of the BEGIN line, e.g. "CERTIFICATE"
  std::string Bytes;  // the decoded contents (DER)
  std::vector<std::pair<std::string, std::string>> Headers;  // key and value, trimmed, in order
};

// The first well-formed block of data, and in *rest (when given) the data after its END line.
// Nothing when data holds no well-formed block (then *rest is left empty).
std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view* rest = nullptr);

// Every well-formed block of data, in order.
std::vector<PEMBlock> DecodeAllPEM(std::string_view data);

// One block: "-----BEGIN <type>-----\n", the base64 of der in lines of 64, "-----END <type>-----\n".
std::string EncodePEM(std::string_view type, std::string_view der);

}  // namespace varnel::hostcert
