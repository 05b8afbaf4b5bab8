// Adding and removing trusted certificates through dispatch_command, with
// certificate files made by the TLS library and the openssl tool, and the
// trust of new HTTPS clients against the loopback server afterwards.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "jobs_fixture.hpp"
#include "link_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"
#include "support/https_fixture.hpp"
#include "vantoro/desktop/app/state_delivery.hpp"
#include "vantoro/receive/server_version.hpp"
#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/tls/pem.hpp"

namespace vantoro::desktop {
namespace {

using receive::testing::HttpsTest;
using receive::testing::must;
using testing::call_command;
using testing::FakeShell;
using testserver::CertFiles;
using testserver::CertOptions;
namespace fs = std::filesystem;

// Drives the two commands through a fake shell, with the state's files in a scratch folder and
// test certificates issued by the base fixture. The added certificates belong to the whole
// process, so each test begins by clearing them. `shell` stands before `delivery` and `state`,
// which reach it, and so outlives them.
class CertificateCommands : public HttpsTest {
  protected:
    void SetUp() override {
        HttpsTest::SetUp();
        tls::set_added_certificates({});  // the state decides what is trusted
        folder = testing::scratch_folder();
        delivery = std::make_shared<StateDelivery>(shell);
        state =
            load_state(Store{folder, nullptr}, "/bin/true", folder / "dl", delivery->publisher());
    }
    void TearDown() override {
        fs::remove_all(folder);
        HttpsTest::TearDown();
    }

    CertFiles issue(const std::string& name, CertOptions options = {}) {
        return must(pki.issue(name, options));
    }
    fs::path put(const std::string& name, std::string_view bytes) {
        const fs::path p = folder / "chosen" / name;
        fs::create_directories(p.parent_path());
        testing::put_file(p, bytes);
        return p;
    }
    std::string pem(const CertFiles& c) { return testing::file_text(c.cert); }
    // The command opens a picker and is answered once the pick is. An empty path stands for a
    // cancelled picker and is passed on as an empty list. The answer is the number of certificates
    // newly added, or the refusal.
    Answer add(const fs::path& chosen) {
        auto r = call_command(shell, state, "add_trusted_certificate", "{}");
        EXPECT_EQ(shell.picks.size(), 1u);
        if (shell.picks.empty()) return std::unexpected(std::string("no picker"));
        EXPECT_EQ(shell.picks.front().first, PickKind::Certificate);
        shell.answer_pick(chosen.empty() ? std::vector<fs::path>{} : std::vector<fs::path>{chosen});
        EXPECT_TRUE(r->answered);
        return r->answer;
    }
    Answer remove(const std::string& fingerprint) {
        auto r = call_command(shell, state, "remove_trusted_certificate",
                              R"({"fingerprint":")" + fingerprint + "\"}");
        EXPECT_TRUE(r->answered);
        return r->answer;
    }
    std::string stored() { return testing::file_text(folder / "trusted-certificates.pem"); }
    // Counts the states sent since the last call. The main loop runs first to deliver what is
    // pending, and the events are cleared afterwards, so a call whose result is ignored serves to
    // start counting afresh.
    size_t states_sent() {
        shell.run_main();
        size_t n = 0;
        for (const auto& e : shell.events) n += e.name == "state";
        shell.events.clear();
        return n;
    }
    // Makes a new client each time, because the question is what trust a client gets now; a
    // refused certificate shows as no version fields.
    bool reaches(const testserver::HttpsServer& s) {
        auto c = receive::https_client(s.address());
        return c && receive::fetch_server_version_fields(*c).has_value();
    }

    fs::path folder;
    FakeShell shell;
    std::shared_ptr<StateDelivery> delivery;
    std::shared_ptr<AppState> state;
};

TEST_F(CertificateCommands, FilesThatAreRefused) {
    const CertFiles good = issue("good");
    const CertFiles expired =
        issue("expired",
              CertOptions{.common_name = "Expired Server",
                          .not_before = std::chrono::system_clock::now() - std::chrono::hours(48),
                          .not_after = std::chrono::system_clock::now() - std::chrono::seconds(1)});
    const std::string expired_subject = tls::certificate_summary(expired.der)->subject;
    const fs::path request = folder / "chosen" / "request.pem";
    // openssl and mkfifo below write into this folder and do not create it.
    fs::create_directories(request.parent_path());
    ASSERT_EQ(std::system(("openssl req -new -key " + good.key.string() +
                           " -subj /CN=request -out " + request.string() + " 2>/dev/null")
                              .c_str()),
              0);
    std::string cut = pem(good);
    cut = cut.substr(0, cut.find("-----END"));
    std::string fifty_one;
    // Blocks are counted, not different certificates: 51 copies of one are refused, while the next
    // test adds a file of 50.
    for (int i = 0; i < 51; ++i) fifty_one += pem(good);

    const std::string not_cert = "This is not a certificate. Use a .pem, .crt or .cer file.";
    const std::string not_a_file = "it is not a file but a pipe, a socket or a device";
    // Opening a pipe for reading normally waits for a writer, and /dev/zero has no end, so reading
    // either could hang the command.
    const fs::path fifo = folder / "chosen" / "pipe.pem";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string name;
        fs::path file;
        std::string refusal;
    };
    // Anything wrong refuses the whole file: the key and the expired certificate each come after a
    // good certificate, which is not added either. The 2 MiB case is a good certificate followed
    // by 2,097,152 line ends, so its length is what sets it apart.
    const Case cases[] = {
        {"key", put("with-key.pem", pem(good) + testing::file_text(good.key)),
         "This holds a private key. Add only the certificate, never its key."},
        {"request", request, not_cert},
        {"garbage", put("garbage.der", std::string("\x30\x03\x01\x02\x03", 5)),
         "This is not a certificate Vantoro can read. Ask your IT team for the CA certificate in "
         "PEM or DER form."},
        {"no end line", put("cut.pem", cut),
         "The certificate text is damaged. Copy it again, from -----BEGIN CERTIFICATE----- to "
         "-----END CERTIFICATE-----."},
        {"51", put("51.pem", fifty_one), "This file holds more than 50 certificates."},
        {"expired", put("expired.pem", pem(good) + pem(expired)),
         "The certificate for " + expired_subject +
             " has expired. Ask your IT team for the current one."},
        {"empty", put("empty.pem", ""), not_cert},
        {"text", put("notes.txt", "hello"), not_cert},
        {"2 MiB", put("big.pem", pem(good) + std::string(2u << 20, '\n')), not_cert},
        {"missing", folder / "chosen" / "gone.pem",
         "Could not read " + (folder / "chosen" / "gone.pem").string() +
             ": No such file or directory"},
        // Neither a pipe nor a device holds the command: refused unread.
        {"pipe", fifo, "Could not read " + fifo.string() + ": " + not_a_file},
        {"device", "/dev/zero", "Could not read /dev/zero: " + not_a_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(add(c.file), Answer(std::unexpected(c.refusal)));
        EXPECT_FALSE(fs::exists(folder / "trusted-certificates.pem"));
        EXPECT_EQ(states_sent(), 0u);
    }
    EXPECT_TRUE(state->lock()->trusted.empty());
    EXPECT_TRUE(tls::added_certificates().empty());
    // A cancelled picker adds nothing.
    EXPECT_EQ(add({}), Answer("0"));
}

TEST_F(CertificateCommands, AddingKeepsEveryCertificateOnceInOrder) {
    const CertFiles one = issue("one"), two = issue("two");
    // Valid from tomorrow on. Unlike an expired one, such a certificate is accepted.
    const CertFiles later =
        issue("later",
              CertOptions{.common_name = "Not Yet",
                          .not_before = std::chrono::system_clock::now() + std::chrono::hours(24),
                          .not_after = std::chrono::system_clock::now() + std::chrono::hours(48)});
    ASSERT_EQ(add(put("two.pem", pem(two))), Answer("1"));
    EXPECT_EQ(states_sent(), 1u);
    // Two certificates, the second already trusted.
    ASSERT_EQ(add(put("both.pem", pem(one) + pem(two))), Answer("1"));
    // New certificates go at the end, so the one trusted first stays first although the picked
    // file had the other order.
    EXPECT_EQ(stored(), tls::write_pem(two.der) + tls::write_pem(one.der));
    // The same file again: nothing saved or sent.
    ASSERT_EQ(add(put("both.pem", pem(one) + pem(two))), Answer("0"));
    EXPECT_EQ(states_sent(), 1u);  // the one of the add before
    EXPECT_EQ(stored(), tls::write_pem(two.der) + tls::write_pem(one.der));
    // DER, a certificate not valid yet, and 50 blocks (one certificate, once).
    std::string fifty;
    // Fifty blocks are still within the limit. The DER file below has made `later` known by the
    // time this one is picked, so the answer for it is 0.
    for (int i = 0; i < 50; ++i) fifty += pem(later);
    EXPECT_EQ(add(put("later.der", std::string(later.der.begin(), later.der.end()))), Answer("1"));
    EXPECT_EQ(add(put("fifty.pem", fifty)), Answer("0"));
    const CertFiles third = issue("third");
    // One new certificate and 49 copies of a known one make 50 blocks, of which 1 is added.
    std::string fifty_new = pem(third);
    for (int i = 1; i < 50; ++i) fifty_new += pem(one);
    EXPECT_EQ(add(put("fifty-new.pem", fifty_new)), Answer("1"));

    auto lock = state->lock();
    ASSERT_EQ(lock->trusted.size(), 4u);
    EXPECT_EQ(lock->trusted[0].fingerprint, tls::certificate_fingerprint(two.der));
    EXPECT_EQ(lock->trusted[2].subject, tls::certificate_summary(later.der)->subject);
    EXPECT_EQ(tls::added_certificates().size(), 4u);
}

TEST_F(CertificateCommands, AServerCertificateAddedIsTrustedUntilItIsRemoved) {
    // A self-signed server certificate: no authority, and no root knows it.
    const CertFiles self = issue("self", CertOptions{.common_name = "NAS"});
    auto own = testserver::HttpsServer::start(self.cert, self.key);
    ASSERT_TRUE(own);
    EXPECT_FALSE(reaches(**own));
    ASSERT_EQ(add(put("nas.crt", pem(self))), Answer("1"));
    // It is no authority, yet clients made from now on accept a server that shows this very
    // certificate.
    EXPECT_FALSE(state->lock()->trusted.at(0).isCa);
    EXPECT_TRUE(reaches(**own));
    const std::string fingerprint = tls::certificate_fingerprint(self.der);
    // Discards the state sent by the add, so the count below is the removal's alone.
    states_sent();
    EXPECT_EQ(remove(fingerprint), Answer("null"));
    EXPECT_EQ(states_sent(), 1u);
    EXPECT_FALSE(reaches(**own));
    EXPECT_EQ(stored(), "");
    EXPECT_TRUE(state->lock()->trusted.empty());
    (*own)->stop();
}

// A drop box link whose redeem failed on the server's certificate: once the
// certificate is added, the same link pasted again is redeemed.
TEST_F(CertificateCommands, AHandoffRefusedForItsCertificateOpensOnceItIsTrusted) {
    // Keeps the threads that open links so that they can be joined. The destructor clears the
    // starter first, so no thread joins the list late, and then waits for those running. `kept` is
    // the first local and so is destroyed last, while the fixture's state and server still exist.
    struct Kept {
        std::shared_ptr<testing::KeptThreads> threads = std::make_shared<testing::KeptThreads>();
        Kept() { testing::keep_link_threads_in(threads); }
        ~Kept() {
            set_link_thread_starter({});
            threads->join_all();
        }
    } kept;
    auto portal = std::make_shared<testserver::ReceivePortal>(folder / "portal");
    // The responder holds its own share of the portal, as the fixture's server outlives this
    // test's locals.
    server->add_responder(
        [portal](const testserver::ReceivedRequest& r) { return portal->answer(r); });
    // One box and one link, pasted twice: the second paste can work because the first failed
    // before anything was redeemed.
    const std::string paste =
        R"({"text":")" + testing::handoff_link(host(), portal->add_box({})) + R"("})";
    // Counts requests that reached the server; a connection given up over the certificate sends
    // none.
    auto redeems = [&] {
        size_t n = 0;
        for (const auto& r : server->requests()) n += r.path == "/api/v1/receive/desktop/redeem";
        return n;
    };
    auto paste_link = [&] {
        auto r = call_command(shell, state, "open_link", paste);
        EXPECT_TRUE(r->answered);
        return r->answer;
    };

    EXPECT_EQ(paste_link(), Answer("null"));
    // The command has already answered with null; the failure comes later, as a notice.
    ASSERT_TRUE(test_time::eventually([&] {
        auto lock = state->lock();
        return lock->offers.empty() && lock->notice.has_value();
    }));
    EXPECT_NE(state->lock()->notice->find("certificate"), std::string::npos)
        << *state->lock()->notice;
    EXPECT_EQ(redeems(), 0u);

    ASSERT_EQ(add(put("ca.pem", pem(authority))), Answer("1"));
    EXPECT_EQ(paste_link(), Answer("null"));
    ASSERT_TRUE(test_time::eventually([&] {
        auto lock = state->lock();
        return lock->offers.size() == 1 && lock->offers[0].receive->stage == "ready";
    }));
    EXPECT_EQ(state->lock()->notice, std::nullopt);
    EXPECT_EQ(redeems(), 1u);
}

TEST_F(CertificateCommands, RemovingRewritesTheFileAndDropsEveryCopy) {
    const CertFiles one = issue("one"), two = issue("two");
    // Written by hand: the commands would never store one twice.
    testing::put_file(folder / "trusted-certificates.pem",
                      tls::write_pem(one.der) + tls::write_pem(two.der) + tls::write_pem(one.der));
    const std::string fp = tls::certificate_fingerprint(one.der);
    std::string lower = fp;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string bare = fp;
    std::erase(bare, ':');
    // Fingerprints match by exact text, capitals and colons included. One that is not found is no
    // error: the certificates stay and the state is sent all the same.
    for (const std::string& unknown : {lower, bare, std::string("AB:CD")}) {
        EXPECT_EQ(remove(unknown), Answer("null")) << unknown;
        EXPECT_EQ(states_sent(), 1u);
        EXPECT_EQ(state->lock()->trusted.size(), 3u);
    }
    EXPECT_EQ(remove(fp), Answer("null"));
    EXPECT_EQ(stored(), tls::write_pem(two.der));
    EXPECT_EQ(state->lock()->trusted.size(), 1u);
}

TEST_F(CertificateCommands, AStoredFileThatDoesNotReadIsKeptAsItWas) {
    const CertFiles one = issue("one"), two = issue("two");
    // The first block is good, but the damaged one after it makes the whole file unreadable.
    // Rewriting it with what could be read might lose a certificate, so both commands refuse and
    // leave the text as it stands.
    std::string damaged = tls::write_pem(one.der) + "-----BEGIN CERTIFICATE-----\nnot base64!\n";
    testing::put_file(folder / "trusted-certificates.pem", damaged);
    const std::string path = (folder / "trusted-certificates.pem").string();
    auto added = add(put("two.pem", pem(two)));
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().starts_with("Could not read " + path + ": ")) << added.error();
    auto removed = remove(tls::certificate_fingerprint(one.der));
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().starts_with("Could not read " + path + ": ")) << removed.error();
    EXPECT_EQ(stored(), damaged);
    EXPECT_EQ(states_sent(), 0u);
}

TEST_F(CertificateCommands, WithoutASettingsFolderNothingIsKept) {
    state =
        load_state(Store{std::nullopt, nullptr}, "/bin/true", folder / "dl", delivery->publisher());
    const CertFiles one = issue("one");
    EXPECT_EQ(add(put("one.pem", pem(one))),
              Answer(std::unexpected(
                  std::string("Vantoro Desktop has no settings folder to keep it in."))));
    // The missing folder decides the answer here; with a folder, an unknown fingerprint such as
    // this one is answered with null.
    EXPECT_EQ(remove("AB"), Answer(std::unexpected(std::string(
                                "Vantoro Desktop has no settings folder to keep it in."))));
}

}  // namespace
}  // namespace vantoro::desktop
