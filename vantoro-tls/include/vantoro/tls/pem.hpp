#pragma once
// PEM text (RFC 7468) to certificates and back.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/tls/certificate.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::tls {

// The CERTIFICATE sections of PEM text, in order. Sections of other kinds and
// text outside sections are passed over; a damaged section is skipped and
// reading goes on after it.
std::vector<Der> pem_certificates(std::string_view text);

// As pem_certificates, but a damaged section fails the whole text.
Result<std::vector<Der>> pem_certificates_strict(std::string_view text);

// The certificates of a PEM file; a file that cannot be read gives none. Raw
// DER gives none either.
std::vector<Der> read_pem_certificates(const std::filesystem::path& path);

// One "CERTIFICATE" block: 64-character base64 lines, each ending in "\n".
std::string write_pem(std::span<const uint8_t> der);

}  // namespace vantoro::tls
