/*
 * Checks that the list of added certificate authorities agrees in three places: the PEM file in
 * the settings folder, the loaded state, and the list that new TLS clients trust. The tests load a
 * state, save or update the list through it, then look at these places, often with a fresh HTTPS
 * client against the fixture's server as the final proof. The TLS list does not belong to a state,
 * so the fixture empties it before each test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "jobs_fixture.hpp"
#include "support/https_fixture.hpp"
#include "vantoro/desktop/jobs/certificates.hpp"
#include "vantoro/receive/server_version.hpp"
#include "vantoro/tls/pem.hpp"

namespace vantoro::desktop {
namespace {

using receive::testing::HttpsTest;
namespace fs = std::filesystem;

class TrustedCertificates : public HttpsTest {
  protected:
    void SetUp() override {
        HttpsTest::SetUp();
        tls::set_added_certificates({});  // the state decides what is trusted
        folder = testing::scratch_folder();
    }
    std::shared_ptr<AppState> state(std::optional<fs::path> where) {
        return load_state(Store{where, nullptr}, "/bin/true", "/dl", {});
    }
    // Builds a new client on each call, so the answer reflects the list as it stands now. Fetching
    // the version fields forces a real connection; a client that cannot be made counts as not
    // trusted.
    bool trusted_by_a_new_client() {
        auto c = receive::https_client(server->address());
        return c && receive::fetch_server_version_fields(*c).has_value();
    }
    fs::path folder;
};

TEST_F(TrustedCertificates, AnAddedCertificateIsTrustedKeptAndShown) {
    auto s = state(folder);
    EXPECT_FALSE(trusted_by_a_new_client());
    ASSERT_TRUE(save_trusted_certificates(*s, {authority.der}));
    EXPECT_TRUE(trusted_by_a_new_client());
    EXPECT_EQ(testing::file_text(folder / "trusted-certificates.pem"),
              tls::write_pem(authority.der));
    ASSERT_EQ(s->lock()->trusted.size(), 1u);
    EXPECT_EQ(s->lock()->trusted[0].subject.find("Vantoro Test CA") != std::string::npos, true);

    // A restart trusts it again.
    tls::set_added_certificates({});
    // Only the PEM file can supply the certificate now, because the list in memory was just
    // emptied. Loading the state has to read the file and fill that list again.
    auto again = state(folder);
    EXPECT_TRUE(trusted_by_a_new_client());
    EXPECT_EQ(again->lock()->trusted.size(), 1u);

    // An empty list is a valid save: it leaves an empty file and withdraws the trust at once,
    // without a restart.
    ASSERT_TRUE(save_trusted_certificates(*again, {}));
    EXPECT_EQ(testing::file_text(folder / "trusted-certificates.pem"), "");
    EXPECT_TRUE(again->lock()->trusted.empty());
    EXPECT_FALSE(trusted_by_a_new_client());
}

TEST_F(TrustedCertificates, FailuresChangeNothing) {
    auto none = state(std::nullopt);
    EXPECT_EQ(save_trusted_certificates(*none, {authority.der}).error(),
              "Vantoro Desktop has no settings folder to keep it in.");
    auto s = state(folder);
    ASSERT_TRUE(save_trusted_certificates(*s, {authority.der}));
    // The new text cannot be written where a folder stands in its way.
    fs::create_directories(folder / ".trusted-certificates.pem.tmp" / "in-the-way");
    // Saving an empty list would drop the authority if any of it took effect. The file, the state
    // and the trust below must therefore all still hold it after the failed write.
    auto r = save_trusted_certificates(*s, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not save the trusted certificates: ")) << r.error();
    EXPECT_EQ(testing::file_text(folder / "trusted-certificates.pem"),
              tls::write_pem(authority.der));
    EXPECT_EQ(s->lock()->trusted.size(), 1u);
    EXPECT_TRUE(trusted_by_a_new_client());
}

TEST_F(TrustedCertificates, ConcurrentAddAndRemoveKeepBoth) {
    auto s = state(folder);
    testserver::CertOptions other_options;
    other_options.common_name = "Other CA";
    other_options.alt_names = {};
    other_options.authority = true;
    auto other = receive::testing::must(pki.issue("other", other_options));
    ASSERT_TRUE(save_trusted_certificates(*s, {other.der}));
    // Each round starts from {other}. Whichever update runs first, the result must be {authority}.
    // If both worked from the same old list, the later write would leave {other, authority} or an
    // empty list, so reading, changing and storing have to happen as one step.
    for (int round = 0; round < 20; ++round) {
        std::thread add([&] {
            update_trusted_certificates(*s, [&](std::vector<tls::Der> list) {
                list.push_back(authority.der);
                return std::expected<std::vector<tls::Der>, std::string>(std::move(list));
            });
        });
        std::thread remove([&] {
            update_trusted_certificates(*s, [&](std::vector<tls::Der> list) {
                std::erase(list, other.der);
                return std::expected<std::vector<tls::Der>, std::string>(std::move(list));
            });
        });
        add.join();
        remove.join();
        auto stored = tls::read_pem_certificates(folder / "trusted-certificates.pem");
        ASSERT_EQ(stored, std::vector<tls::Der>{authority.der}) << round;
        // The list in use must match the file too, or trust would change at the next start.
        ASSERT_EQ(tls::added_certificates(), stored);
        ASSERT_TRUE(save_trusted_certificates(*s, {other.der}));
    }
}

}  // namespace
}  // namespace vantoro::desktop
