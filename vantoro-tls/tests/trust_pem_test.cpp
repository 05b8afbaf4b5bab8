#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cert_factory.hpp"
#include "vantoro/tls/pem.hpp"

using namespace vantoro::tls;
using vantoro::tls::testing::simple_cert;

namespace {
std::filesystem::path write_file(const std::string& name, const std::string& text) {
    auto path = std::filesystem::temp_directory_path() /
                ("vantoro-pem-" + std::to_string(::getpid()) + "-" + name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}
}  // namespace

TEST(Pem, RoundTripKeepsBytesAndOrder) {
    std::vector<Der> list = {simple_cert("one"), simple_cert("two"), simple_cert("three")};
    std::string text;
    for (const auto& der : list) text += write_pem(der);
    EXPECT_EQ(pem_certificates(text), list);
    EXPECT_EQ(read_pem_certificates(write_file("round.pem", text)), list);
    EXPECT_TRUE(pem_certificates("").empty());
}

TEST(Pem, BrokenSectionInTheMiddleIsSkipped) {
    Der a = simple_cert("a"), b = simple_cert("b"), c = simple_cert("c");
    std::string broken = write_pem(b);
    broken.replace(broken.find('\n') + 5, 3, "!*!");  // not base64 any more
    std::string text = write_pem(a) + broken + write_pem(c);
    EXPECT_EQ(pem_certificates(text), (std::vector<Der>{a, c}));
    EXPECT_FALSE(pem_certificates_strict(text).has_value());

    // A section cut off by the next BEGIN is damaged; the next one still counts.
    std::string cut = write_pem(a);
    cut.resize(cut.find("-----END"));
    EXPECT_EQ(pem_certificates(cut + write_pem(c)), std::vector<Der>{c});
}

TEST(Pem, OtherSectionsAndTextAreSkippedAndCrLfWorks) {
    Der a = simple_cert("a"), b = simple_cert("b");
    std::string key =
        "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n"
        "-----END PRIVATE KEY-----\n";
    std::string text = "Bag Attributes: x\n" + write_pem(a) + write_pem(b) + key;
    EXPECT_EQ(pem_certificates(text), (std::vector<Der>{a, b}));
    auto strict = pem_certificates_strict(text);
    ASSERT_TRUE(strict.has_value());
    EXPECT_EQ(strict->size(), 2u);

    std::string crlf;
    for (char ch : write_pem(a)) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    EXPECT_EQ(pem_certificates(crlf), std::vector<Der>{a});
    std::string cr = write_pem(a);
    for (char& ch : cr) {
        if (ch == '\n') ch = '\r';
    }
    EXPECT_EQ(pem_certificates(cr), std::vector<Der>{a});
}

TEST(Pem, RawDerAndMissingFilesGiveNothing) {
    Der a = simple_cert("a");
    EXPECT_TRUE(
        read_pem_certificates(write_file("raw.der", std::string(a.begin(), a.end()))).empty());
    EXPECT_TRUE(read_pem_certificates("/nonexistent/file.pem").empty());
}

TEST(Pem, WriteCutsLinesAt64) {
    Der thousand(1000, 0x5A);
    std::string pem = write_pem(thousand);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < pem.size()) {
        size_t nl = pem.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        lines.push_back(pem.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    for (size_t i = 1; i <= 20; ++i) EXPECT_EQ(lines[i].size(), 64u);
    EXPECT_EQ(lines[21].size(), 56u);
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    EXPECT_EQ(write_pem({}), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
}
