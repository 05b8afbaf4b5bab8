/*
 * Turns the DER bytes of a certificate into the texts and flags the settings page shows, and
 * decides whether it is an authority. certificate_summary parses once and hands the parsed object
 * to name_text for both names and to authority for the flag, while the fingerprint is taken from
 * the raw input. is_certificate_authority applies the same authority rule, so the page agrees with
 * build_config on which added certificates become roots and which are pinned. No state is kept
 * between calls.
 */
#include "vantoro/tls/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <optional>

#include "openssl_util.hpp"
#include "text_util.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::tls {

namespace {

constexpr std::string_view kInvalidName = "<X509Error: Invalid X.509 name>";

// The view points into the certificate's own storage, so it must not outlive the certificate. The
// length is explicit, so embedded zero bytes are kept.
std::string_view string_bytes(const ASN1_STRING* s) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
            static_cast<size_t>(ASN1_STRING_length(s))};
}

// BMPString is left out because its two-byte units need converting; value_text handles it apart.
bool is_text_type(int type) {
    switch (type) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_T61STRING:
        case V_ASN1_VIDEOTEXSTRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_GRAPHICSTRING:
        case V_ASN1_VISIBLESTRING:
        case V_ASN1_GENERALSTRING:
        case V_ASN1_OBJECT_DESCRIPTOR:
            return true;
        default:
            return false;
    }
}

// One attribute value as text; nothing when it cannot be rendered.
std::optional<std::string> value_text(const ASN1_STRING* value) {
    std::string_view bytes = string_bytes(value);
    int type = ASN1_STRING_type(value);
    if (is_text_type(type)) {
        // Older types such as T61String are not converted: their bytes pass as text only when they
        // happen to be valid UTF-8.
        if (!valid_utf8(bytes)) return std::nullopt;
        return std::string(bytes);
    }
    if (type == V_ASN1_BMPSTRING) return detail::utf16be_to_utf8(bytes);
    return detail::upper_hex(bytes);
}

std::string attribute_type_name(const ASN1_OBJECT* object) {
    int nid = OBJ_obj2nid(object);
    if (nid != NID_undef) {
        if (const char* sn = OBJ_nid2sn(nid)) return sn;
    }
    char dotted[128];
    int n = OBJ_obj2txt(dotted, sizeof dotted, object, 1);
    // OBJ_obj2txt returns the length the full text needs, which may exceed the buffer: a result of
    // 200 is cut to 127, the characters that fit before the terminating zero.
    if (n < 0) n = 0;
    if (n >= static_cast<int>(sizeof dotted)) n = sizeof dotted - 1;
    return "OID(" + std::string(dotted, static_cast<size_t>(n)) + ")";
}

// A certificate's subject or issuer as the settings page shows it: the first
// common name when it is plain text, else the whole name on one line.
std::string name_text(const X509_NAME* name) {
    int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        int type = ASN1_STRING_type(value);
        bool plain = type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING ||
                     type == V_ASN1_NUMERICSTRING || type == V_ASN1_IA5STRING;
        if (plain && valid_utf8(string_bytes(value))) {
            return std::string(string_bytes(value));
        }
        break;  // only the first common name counts
    }
    std::string out;
    int previous_set = -1;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        // Entries of one multi-valued part share a set number: sets 0, 0, 1 give "OU=a + L=b,
        // O=c".
        int set = X509_NAME_ENTRY_set(entry);
        if (i > 0) out += set == previous_set ? " + " : ", ";
        previous_set = set;
        auto value = value_text(X509_NAME_ENTRY_get_data(entry));
        // One value that cannot be rendered replaces the whole name, so a partial name is never
        // returned.
        if (!value) return std::string(kInvalidName);
        out += attribute_type_name(X509_NAME_ENTRY_get_object(entry));
        out += '=';
        out += *value;
    }
    return out;
}

bool authority(X509* cert) {
    int found = 0;
    int at = -1;
    // The loop does not stop at the first match, since a second basicConstraints must turn the
    // answer to false.
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_basic_constraints) {
            ++found;
            at = i;
        }
    }
    if (found != 1) return false;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(X509_get_ext(cert, at)));
    // An extension that does not decode makes the certificate no authority.
    if (bc == nullptr) return false;
    bool ca = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
    return ca;
}

}  // namespace

std::optional<CertificateSummary> certificate_summary(std::span<const uint8_t> bytes) {
    auto cert = detail::parse_x509(bytes);
    if (!cert) return std::nullopt;
    auto not_after = detail::unix_seconds(X509_get0_notAfter(cert.get()));
    // An unreadable expiry makes the whole summary absent; a notAfter left at 0 would read as
    // 1970.
    if (!not_after) return std::nullopt;
    CertificateSummary s;
    s.subject = name_text(X509_get_subject_name(cert.get()));
    s.issuer = name_text(X509_get_issuer_name(cert.get()));
    s.fingerprint = certificate_fingerprint(bytes);
    s.notAfter = *not_after;
    s.isCa = authority(cert.get());
    return s;
}

std::string certificate_fingerprint(std::span<const uint8_t> bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // 32 bytes give 64 hex digits and 31 colons.
    out.reserve(95);
    for (size_t i = 0; i < sizeof digest; ++i) {
        if (i > 0) out += ':';
        // High half first: 0x3C gives '3', then 12 gives 'C'.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

bool is_certificate_authority(std::span<const uint8_t> der) {
    auto cert = detail::parse_x509(der);
    return cert && authority(cert.get());
}

}  // namespace vantoro::tls
