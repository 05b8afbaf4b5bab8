#pragma once
// What the settings page shows of a certificate, and the rule that decides
// whether a certificate is an authority.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantoro::tls {

// The DER bytes of one X.509 certificate.
using Der = std::vector<uint8_t>;

struct CertificateSummary {
    std::string subject;
    std::string issuer;
    std::string fingerprint;
    int64_t notAfter = 0;  // Unix seconds, UTC
    bool isCa = false;
};

// Absent when the bytes do not begin with a parsable X.509 certificate; bytes
// after the certificate are ignored, except by the fingerprint.
std::optional<CertificateSummary> certificate_summary(std::span<const uint8_t> bytes);

// SHA-256 of the bytes as 32 upper-case hex pairs joined by ":" (95 characters).
std::string certificate_fingerprint(std::span<const uint8_t> bytes);

// True for a certificate that parses and carries exactly one basicConstraints
// extension, with the cA flag set. Two such extensions make it no authority.
bool is_certificate_authority(std::span<const uint8_t> der);

}  // namespace vantoro::tls
