#include <gtest/gtest.h>

#include <ctime>

#include "cert_factory.hpp"
#include "vantoro/tls/certificate.hpp"

using namespace vantoro::tls;
using vantoro::tls::testing::Attribute;
using vantoro::tls::testing::CertSpec;
using vantoro::tls::testing::make_cert;

namespace {

std::string subject_of(std::vector<std::vector<Attribute>> subject) {
    CertSpec spec;
    spec.subject = std::move(subject);
    auto summary = certificate_summary(make_cert(spec));
    EXPECT_TRUE(summary.has_value());
    return summary ? summary->subject : "";
}
}  // namespace

TEST(CertificateSummary, NameText) {
    struct Case {
        const char* what;
        std::vector<std::vector<Attribute>> subject;
        std::string want;
    };
    std::string bmp_cn("\0F\0i\0l\0e\0s", 10);
    std::string latin1 = "Caf\xE9";
    std::vector<Case> cases = {
        {"common name alone",
         {{{"C", "DE", V_ASN1_PRINTABLESTRING}}, {{"O", "Example"}}, {{"CN", "Files Server"}}},
         "Files Server"},
        {"no common name",
         {{{"C", "DE", V_ASN1_PRINTABLESTRING}}, {{"O", "Example"}}},
         "C=DE, O=Example"},
        {"two attributes in one name",
         {{{"O", "Example"}, {"OU", "Ops"}}, {{"C", "DE", V_ASN1_PRINTABLESTRING}}},
         "OU=Ops + O=Example, C=DE"},  // DER sorts the set
        {"BMPString common name first",
         {{{"O", "Example"}}, {{"CN", bmp_cn, V_ASN1_BMPSTRING}}, {{"CN", "Later"}}},
         "O=Example, CN=Files, CN=Later"},
        {"unknown attribute type", {{{"1.2.3.4.5", "x"}}}, "OID(1.2.3.4.5)=x"},
        {"universal string as hex",
         {{{"O", std::string("\0\0\0A", 4), V_ASN1_UNIVERSALSTRING}}},
         "O=00000041"},
        {"IA5 common name", {{{"CN", "host.example", V_ASN1_IA5STRING}}}, "host.example"},
        {"value that is not UTF-8",
         {{{"O", latin1, V_ASN1_T61STRING}}, {{"CN", std::string("\0x", 2), V_ASN1_BMPSTRING}}},
         "<X509Error: Invalid X.509 name>"},
    };
    for (const auto& c : cases) EXPECT_EQ(subject_of(c.subject), c.want) << c.what;
}

TEST(CertificateSummary, AuthorityRule) {
    struct Case {
        std::vector<bool> constraints;
        bool want;
    } cases[] = {
        {{true}, true},        {{false}, false},       {{}, false},
        {{true, true}, false}, {{false, true}, false},
    };
    for (const auto& c : cases) {
        CertSpec spec;
        spec.subject = {{{"CN", "x"}}};
        spec.basic_constraints = c.constraints;
        Der der = make_cert(spec);
        EXPECT_EQ(certificate_summary(der)->isCa, c.want) << c.constraints.size();
        EXPECT_EQ(is_certificate_authority(der), c.want);
    }
}

TEST(CertificateSummary, FingerprintAndValidityEnd) {
    CertSpec spec;
    spec.subject = {{{"CN", "x"}}};
    spec.not_after = 1000;
    Der der = make_cert(spec);
    auto summary = certificate_summary(der);
    ASSERT_TRUE(summary);
    ASSERT_EQ(summary->fingerprint.size(), 95u);
    for (size_t i = 0; i < 95; ++i) {
        char ch = summary->fingerprint[i];
        if (i % 3 == 2) {
            EXPECT_EQ(ch, ':');
        } else {
            EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << i;
        }
    }
    EXPECT_EQ(summary->fingerprint, certificate_fingerprint(der));
    EXPECT_NEAR(static_cast<double>(summary->notAfter),
                static_cast<double>(std::time(nullptr) + 1000), 5);
    EXPECT_EQ(summary->issuer, "x");

    // Extra bytes change only the fingerprint.
    Der longer = der;
    longer.push_back(0);
    auto other = certificate_summary(longer);
    ASSERT_TRUE(other);
    EXPECT_NE(other->fingerprint, summary->fingerprint);
    EXPECT_EQ(other->subject, summary->subject);
    EXPECT_EQ(other->notAfter, summary->notAfter);

    // Known digest: SHA-256 of nothing.
    EXPECT_EQ(certificate_fingerprint({}),
              "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:"
              "78:52:B8:55");

    EXPECT_FALSE(certificate_summary(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}));
    EXPECT_FALSE(certificate_summary({}));
}
