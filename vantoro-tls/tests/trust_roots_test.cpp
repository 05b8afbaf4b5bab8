#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cert_factory.hpp"
#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/tls/client_config.hpp"
#include "vantoro/tls/pem.hpp"
#include "vantoro/tls/root_store.hpp"

using namespace vantoro::tls;
using vantoro::tls::testing::simple_cert;
namespace fs = std::filesystem;

namespace {

class Folder {
  public:
    Folder() {
        path_ = fs::temp_directory_path() /
                ("vantoro-roots-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Folder() { fs::remove_all(path_); }
    fs::path write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name, std::ios::binary) << text;
        return path_ / name;
    }
    const fs::path& path() const { return path_; }

  private:
    static inline int counter_ = 0;
    fs::path path_;
};

std::vector<Der> ders(const RootSet& set) {
    std::vector<Der> out;
    for (const auto& a : set) out.push_back(a.der());
    return out;
}

bool holds(const RootSet& set, const Der& der) {
    auto all = ders(set);
    return std::find(all.begin(), all.end(), der) != all.end();
}

}  // namespace

TEST(RootStore, CertFileAndFolderExtensions) {
    Folder dir;
    Der in_file = simple_cert("file", true), lower = simple_cert("lower", true),
        upper = simple_cert("upper", true), crt = simple_cert("crt", true),
        cer = simple_cert("cer", true);
    RootSources s;  // no well-known paths: only what the test names
    s.cert_file = dir.write("bundle.txt", write_pem(in_file)).string();
    Folder certs;
    certs.write("a.pem", write_pem(lower));
    certs.write("b.PEM", write_pem(upper));
    certs.write("c.crt", write_pem(crt));
    certs.write("d.cer", write_pem(cer));
    certs.write("e.txt", write_pem(upper));
    s.cert_dir = "::" + certs.path().string() + ":/nonexistent";
    s.system_bundle = dir.write("system.pem", write_pem(simple_cert("system", true)));

    RootSet set = build_root_set(s);
    EXPECT_TRUE(holds(set, in_file));
    EXPECT_TRUE(holds(set, lower));
    EXPECT_TRUE(holds(set, crt));
    EXPECT_TRUE(holds(set, cer));
    EXPECT_FALSE(holds(set, upper));
    // The environment's paths stand in for the system store.
    EXPECT_EQ(set.size(), 4u);
}

TEST(RootStore, MissingCertFileSkipsSystemStoreThenFallsBack) {
    Folder dir;
    Der system = simple_cert("system", true), fallback = simple_cert("fallback", true);
    RootSources s;  // no well-known paths: only what the test names
    s.cert_file = (dir.path() / "missing.pem").string();
    s.system_bundle = dir.write("system.pem", write_pem(system));
    Folder fb;
    fb.write("root.pem", write_pem(fallback));
    s.fallback_folders = {fb.path()};
    RootSet set = build_root_set(s);
    EXPECT_EQ(ders(set), std::vector<Der>{fallback});

    // Without the variables, the system's bundle is read and no fallback is needed.
    s.cert_file.reset();
    set = build_root_set(s);
    EXPECT_EQ(ders(set), std::vector<Der>{system});
}

TEST(RootStore, BundleSizeLimit) {
    Folder dir;
    Der a = simple_cert("a", true);
    std::string pem = write_pem(a);
    std::string exact = pem + std::string((8u << 20) - pem.size(), '#');
    RootSet set;
    load_bundle_file(dir.write("exact.pem", exact), set);
    EXPECT_EQ(set.size(), 1u);
    set.clear();
    load_bundle_file(dir.write("over.pem", exact + "#"), set);
    EXPECT_TRUE(set.empty());
    load_bundle_file(dir.path() / "missing.pem", set);
    load_bundle_file(dir.path(), set);
    EXPECT_TRUE(set.empty());
}

TEST(RootStore, BuiltinRootsComeFromTheDistributionList) {
    EXPECT_FALSE(builtin_roots().empty());
}

TEST(ClientConfig, AddedCertificatesSplitIntoAuthoritiesAndPinnedAndRebuild) {
    set_added_certificates({});
    auto before = tls_client_config();
    EXPECT_EQ(tls_client_config(), before);  // cached
    EXPECT_TRUE(before->pinned().empty());
    EXPECT_GE(before->anchor_count(), builtin_roots().size());

    Der authority = simple_cert("Company CA", true);
    Der server = simple_cert("server.example");
    vantoro::tls::testing::CertSpec two;
    two.subject = {{{"CN", "two"}}};
    two.basic_constraints = {true, true};
    Der twice = vantoro::tls::testing::make_cert(two);
    set_added_certificates({authority, server, twice});

    auto after = tls_client_config();
    EXPECT_NE(after, before);
    EXPECT_EQ(after->pinned(), (std::vector<Der>{server, twice}));
    EXPECT_EQ(after->anchor_count(), before->anchor_count() + 1);
    EXPECT_TRUE(before->pinned().empty());  // a configuration already given out keeps its trust

    set_added_certificates({});
    EXPECT_TRUE(tls_client_config()->pinned().empty());
    EXPECT_EQ(added_certificates().size(), 0u);
}
