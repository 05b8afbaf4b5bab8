#pragma once
// Certificates built in memory for tests that need exact names and extensions
// (the command-line tool will not write duplicate extensions or BMPStrings).

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "vantoro/tls/certificate.hpp"

namespace vantoro::tls::testing {

struct Attribute {
    std::string type;   // short name ("CN") or dotted identifier
    std::string value;  // content bytes
    int asn1_type = V_ASN1_UTF8STRING;
};

struct CertSpec {
    std::vector<std::vector<Attribute>> subject;  // relative names, in order
    std::vector<bool> basic_constraints;          // one extension per entry, cA flag
    long not_before = -3600;                      // seconds from now
    long not_after = 86400;
};

inline Der make_cert(const CertSpec& spec) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), spec.not_before);
    X509_gmtime_adj(X509_getm_notAfter(x), spec.not_after);
    X509_NAME* name = X509_NAME_new();
    for (const auto& rdn : spec.subject) {
        bool first = true;
        for (const auto& a : rdn) {
            ASN1_OBJECT* obj = OBJ_txt2obj(a.type.c_str(), 0);
            if (obj == nullptr) throw std::runtime_error("bad attribute type");
            X509_NAME_add_entry_by_OBJ(name, obj, a.asn1_type,
                                       reinterpret_cast<const unsigned char*>(a.value.data()),
                                       static_cast<int>(a.value.size()), -1, first ? 0 : -1);
            ASN1_OBJECT_free(obj);
            first = false;
        }
    }
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    X509_NAME_free(name);
    X509_set_pubkey(x, key);
    for (bool ca : spec.basic_constraints) {
        BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
        bc->ca = ca ? 0xFF : 0;
        X509_EXTENSION* ext = X509V3_EXT_i2d(NID_basic_constraints, 1, bc);
        X509_add_ext(x, ext, -1);  // appends, even when one is already there
        X509_EXTENSION_free(ext);
        BASIC_CONSTRAINTS_free(bc);
    }
    X509_sign(x, key, EVP_sha256());
    int len = i2d_X509(x, nullptr);
    Der out(static_cast<size_t>(len));
    unsigned char* p = out.data();
    i2d_X509(x, &p);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

inline Der simple_cert(const std::string& cn, bool ca = false) {
    CertSpec spec;
    spec.subject = {{{"CN", cn}}};
    spec.basic_constraints = {ca};
    return make_cert(spec);
}

}  // namespace vantoro::tls::testing
