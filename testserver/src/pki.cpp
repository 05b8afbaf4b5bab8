/*
 * Makes throwaway certificates for tests by running the openssl program in a temporary folder that
 * is deleted with the object. issue() writes the extensions and a signing request, has the request
 * signed, and returns the file paths together with the DER bytes. issue_server() calls it twice,
 * first for an authority and then for a server certificate signed by it. All certificates of one
 * TestPki share the signing database in its folder.
 */
#include "vantoro/testserver/pki.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>

#include "vantoro/testserver/process.hpp"
#include "vantoro/util/platform/file.hpp"

namespace vantoro::testserver {

namespace {

namespace fs = std::filesystem;

// Gives UTC in the form the openssl program takes for its dates: noon on 1 January 2030 becomes
// 20300101120000Z.
std::string asn1_time(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm parts{};
    gmtime_r(&secs, &parts);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &parts);
    return buf;
}

// Turns a file that cannot be read into an error naming the path.
Result<std::string> read_file(const fs::path& path) {
    auto text = read_whole_file(path);
    if (!text) return fail("cannot read " + path.string());
    return text;
}

Result<void> write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return fail("cannot write " + path.string());
    return {};
}

// Reads the first certificate in the text; the caller owns the returned bytes.
Result<std::vector<uint8_t>> pem_to_der(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (x == nullptr) return fail("the certificate did not parse");
    // The first call, without a buffer, only measures; the second writes.
    int len = i2d_X509(x, nullptr);
    std::vector<uint8_t> der(static_cast<size_t>(len));
    // The encoder moves the pointer it is given past what it wrote, so it gets a copy of the
    // buffer's start.
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
    return der;
}

std::string der_to_pem(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    X509_free(x);
    return out;
}

// The command-line tool will not write one extension twice, so the second
// basicConstraints goes in under a neighbouring identifier (2.5.29.99) and is
// renamed in the DER afterwards. The renamed certificate's signature no longer
// matches, which only path validation would notice.
constexpr uint8_t kStandIn[] = {0x06, 0x03, 0x55, 0x1D, 0x63};
// As long as kStandIn and different only in the last byte, so overwriting one with the other
// leaves every length field in the DER correct.
constexpr uint8_t kBasicConstraints[] = {0x06, 0x03, 0x55, 0x1D, 0x13};

}  // namespace

TestPki::TestPki() {
    // The process id keeps test processes running at the same time apart, and the counter keeps
    // the objects within one process apart.
    static std::atomic<int> counter{0};
    folder_ = fs::temp_directory_path() /
              ("vantoro-pki-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Process ids come round again, so a folder left by an earlier process may already be here.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
}

TestPki::~TestPki() {
    std::error_code ec;
    // The form with an error code does not throw on a failed removal, which would end the process
    // from a destructor.
    fs::remove_all(folder_, ec);
}

Result<void> TestPki::openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, folder_ / "openssl.log");
}

// The files are named after `name`, so issuing the same name again overwrites the earlier key and
// certificate. An issuer's files must still exist at this point.
Result<CertFiles> TestPki::issue(const std::string& name, const CertOptions& o) {
    fs::path key = folder_ / (name + ".key");
    fs::path csr = folder_ / (name + ".csr");
    fs::path cert = folder_ / (name + ".pem");
    fs::path ext = folder_ / (name + ".ext");
    fs::path conf = folder_ / "ca.cnf";

    // Written once per folder, as the ca command needs an existing database and adds each
    // certificate to it. unique_subject = no lets several certificates carry the same common name.
    if (!fs::exists(conf)) {
        VT_TRY(write_file(folder_ / "index.txt", ""));
        VT_TRY(write_file(
            conf, "[ca]\ndefault_ca = ca0\n[ca0]\ndatabase = " + (folder_ / "index.txt").string() +
                      "\nnew_certs_dir = " + folder_.string() +
                      "\nrand_serial = yes\ndefault_md = sha256\npolicy = any\n"
                      "unique_subject = no\n[any]\ncommonName = supplied\n"));
    }
    std::string extensions = "[ext]\n";
    extensions +=
        o.authority ? "basicConstraints = critical,CA:TRUE\n" : "basicConstraints = CA:FALSE\n";
    if (o.authority) extensions += "keyUsage = critical,keyCertSign,cRLSign\n";
    if (o.twin_basic_constraints) extensions += "2.5.29.99 = critical,DER:30:03:01:01:FF\n";
    if (!o.alt_names.empty()) {
        extensions += "subjectAltName = ";
        for (size_t i = 0; i < o.alt_names.size(); ++i) {
            if (i > 0) extensions += ",";
            extensions += o.alt_names[i];
        }
        extensions += "\n";
    }
    VT_TRY(write_file(ext, extensions));

    // Each call makes a new P-256 key; -nodes leaves it unencrypted, so it loads without a
    // passphrase.
    VT_TRY(openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key.string(), "-out", csr.string(), "-subj",
                    "/CN=" + o.common_name}));
    std::vector<std::string> sign = {"ca",          "-batch",
                                     "-config",     conf.string(),
                                     "-in",         csr.string(),
                                     "-out",        cert.string(),
                                     "-startdate",  asn1_time(o.not_before),
                                     "-enddate",    asn1_time(o.not_after),
                                     "-extfile",    ext.string(),
                                     "-extensions", "ext",
                                     "-notext"};
    // Without an issuer the certificate is signed with its own key, as a root is.
    if (o.issuer != nullptr) {
        sign.insert(sign.end(),
                    {"-cert", o.issuer->cert.string(), "-keyfile", o.issuer->key.string()});
    } else {
        sign.insert(sign.end(), {"-selfsign", "-keyfile", key.string()});
    }
    VT_TRY(openssl(sign));

    CertFiles files{cert, key, {}};
    files.der = VT_TRY(pem_to_der(VT_TRY(read_file(cert))));
    if (o.twin_basic_constraints) {
        // Patches the first match in the DER bytes; finding none is an error, so a certificate
        // lacking the second extension is not handed out.
        auto at = std::search(files.der.begin(), files.der.end(), std::begin(kStandIn),
                              std::end(kStandIn));
        if (at == files.der.end()) return fail("no stand-in extension found");
        std::copy(std::begin(kBasicConstraints), std::end(kBasicConstraints), at);
        // Rewrites the PEM file, so that it and files.der hold the same certificate.
        VT_TRY(write_file(cert, der_to_pem(files.der)));
    }
    return files;
}

Result<TestPki::ServerCerts> TestPki::issue_server(const std::string& authority_name,
                                                   CertOptions server_options) {
    CertOptions ca;
    ca.common_name = authority_name;
    ca.alt_names = {};
    ca.authority = true;
    ServerCerts out;
    out.authority = VT_TRY(issue("ca", ca));
    // Replaces any issuer the caller set. The pointer is to a local, which is enough because
    // issue() uses it only during the call.
    server_options.issuer = &out.authority;
    out.server = VT_TRY(issue("server", server_options));
    return out;
}

}  // namespace vantoro::testserver
