/*
 * Runs the self-update path from manifest text to relaunched program: version comparison,
 * signature check, HTTPS fetch, file swap, clean-up, restart. Served gives a test a local HTTPS
 * server, a client that dials it, a signing key and a temporary directory; Shelled adds an
 * executable to replace and callbacks that write down what the shell was asked to do. A test
 * registers its replies on the server first, then runs the coroutine under test to its end and
 * looks at three things: the result or exact error text, the requests the server saw, and the
 * names left in the directory. Nothing here replaces the running test binary, since the install
 * step is bound to paths in that directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/async.h"
#include "fixtures.h"
#include "peers/pki.h"
#include "update/client.h"
#include "update/install.h"
#include "update/shell.h"

namespace ovelin::update {
namespace {

using namespace testing;
using peers::HttpsReply;
using peers::HttpsRequest;
using peers::HttpsServer;

// ---------------------------------------------------------------------------------------------
// Versions, the signed message and the signature.

TEST(Newer, ComparesNumericPartsFromTheLeft) {
  // Parts compare as numbers, so 0.10.0 beats 0.9.9 because 10 > 9. One leading v is dropped, and
  // a missing part counts as zero, which makes 0.3 and 0.3.0 equal. A version that does not parse
  // (a suffix, a second v, a minus sign, a number beyond 64 bits) yields false on whichever side
  // it stands, so it can't trigger an update. The empty string is different: 0.0.1 is newer than
  // it. The last row shows that the largest signed 64-bit value still compares exactly.
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"0.10.0", "0.9.9", true},
      {"0.9.9", "0.10.0", false},
      {"v0.4.0", "0.3.0", true},
      {"0.4.0", "v0.4.0", false},
      {"0.3", "0.3.0", false},
      {"0.3.0", "0.3", false},
      {"0.3.1", "0.3", true},
      {"1.0.1-rc1", "1.0.0", false},
      {"1.0.0", "1.0.1-rc1", false},
      {"vv1", "0", false},
      {"", "0.0.1", false},
      {"0.0.1", "", true},
      {"2", "1.99.99", true},
      {"1.-1", "1.0", false},
      {"99999999999999999999", "1", false},
      {"9223372036854775807", "9223372036854775806", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// The signer and Verify must build the same bytes, so the version goes in as written, capital V
// included. The digest is lower-cased because a manifest may show hex digits in either case.
TEST(SignedMessage, LowerCasesTheDigestOnly) {
  auto m = SignedMessage("V0.4.0", "linux-amd64", "ABCDEF0123");
  EXPECT_EQ(std::string(m.begin(), m.end()), "OvelinDNS V0.4.0 linux-amd64 abcdef0123");
}

TEST(Verify, AcceptsOnlyThePublishersSignatureForThisRelease) {
  Publisher pub, other;
  const std::string digest(64, 'a');
  // Version, platform and digest go into the signature; URL and size don't. That is why the empty
  // URL here does no harm, and why later tests can change Size on a signed artifact and still get
  // past the signature check.
  Artifact good{.URL = "", .SHA256 = digest, .Size = 1, .Sig = pub.sign("0.4.0", platform, digest)};
  EXPECT_TRUE(Verify(pub.publicKey(), "0.4.0", platform, good));
  // The publisher signs the lower-case digest; the manifest may show it in upper case.
  Artifact upper = good;
  upper.SHA256 = std::string(64, 'A');
  EXPECT_TRUE(Verify(pub.publicKey(), "0.4.0", platform, upper));

  // Copies the good artifact and swaps the signature alone, so a refusal can't come from another
  // field.
  auto with = [&](std::string sig) {
    Artifact a = good;
    a.Sig = std::move(sig);
    return a;
  };
  // Each row spoils one input of a call that otherwise succeeds. The texts also pin where a fault
  // is reported: a key that isn't Base64 or has the wrong length is a bad key, while a signature
  // that decodes to the wrong length (63 bytes, or none for the empty string) counts as a mismatch
  // and not as an encoding error.
  struct Case {
    const char* name;
    std::string key, version, platform;
    Artifact artifact;
    const char* error;
  } cases[] = {
      {"key not base64", "not base64!", "0.4.0", platform, good, "update: bad public key"},
      {"key of 31 bytes", crypto::base64Encode(crypto::Bytes(31, 1)), "0.4.0", platform, good,
       "update: bad public key"},
      {"empty key", "", "0.4.0", platform, good, "update: bad public key"},
      {"signature not base64", pub.publicKey(), "0.4.0", platform, with("***"), "update: bad signature encoding"},
      {"other version", pub.publicKey(), "0.4.1", platform, good, "update: signature does not match"},
      {"other platform", pub.publicKey(), "0.4.0", "windows-arm64", good, "update: signature does not match"},
      {"other key", other.publicKey(), "0.4.0", platform, good, "update: signature does not match"},
      {"short signature", pub.publicKey(), "0.4.0", platform, with(crypto::base64Encode(crypto::Bytes(63, 0))),
       "update: signature does not match"},
      {"empty signature", pub.publicKey(), "0.4.0", platform, with(""), "update: signature does not match"},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.key, c.version, c.platform, c.artifact);
    // ASSERT, not EXPECT: error() may be read only when the result holds an error, so the test has
    // to stop here if Verify accepts the case.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The manifest.

TEST(Manifest, ReadsOneValueIgnoringUnknownKeysAndWhatFollows) {
  // The text after the closing brace is broken JSON itself, so a parser that read on would fail.
  // Unknown keys are skipped at both levels, whether they hold an array or a boolean.
  auto m = parseManifest(R"({"version":"0.4.0","notes":[1,2],"artifacts":{
      "linux-amd64":{"url":"https://x/a","sha256":"AB","size":42,"sig":"c2ln","extra":true},
      "windows-amd64":null}} trailing {"not": "read")");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Version, "0.4.0");
  // Count before indexing: operator[] creates an entry for a missing key, and the comparison with
  // an empty Artifact below would then pass even if the parser had dropped the null entry.
  ASSERT_EQ(m->Artifacts.size(), 2u);
  // A two-digit digest passes, and so does a signature left in Base64: the parser checks types,
  // and judging the contents is left to Verify and Download.
  EXPECT_EQ(m->Artifacts["linux-amd64"], (Artifact{"https://x/a", "AB", 42, "c2ln"}));
  EXPECT_EQ(m->Artifacts["windows-amd64"], Artifact{});
}

TEST(Manifest, RejectsMalformedJSONAndWrongTypes) {
  // Besides cut-off text and wrong types, the rows cover the edges of size: a number in quotes, a
  // fraction, and 9223372036854775808, which is one more than a signed 64-bit integer holds and
  // must be refused, not wrapped to a negative size.
  const char* bad[] = {
      "",
      R"({"version":"0.4.0")",
      R"({"version":4})",
      R"({"artifacts":[]})",
      R"({"artifacts":{"linux-amd64":"x"}})",
      R"({"artifacts":{"linux-amd64":{"size":"42"}}})",
      R"({"artifacts":{"linux-amd64":{"size":4.5}}})",
      R"({"artifacts":{"linux-amd64":{"size":9223372036854775808}}})",
      R"({"artifacts":{"linux-amd64":{"url":1}}})",
      R"(["version"])",
  };
  for (const char* text : bad) {
    auto m = parseManifest(text);
    EXPECT_FALSE(m) << text;
    if (!m) {
      EXPECT_FALSE(m.error().text.empty());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Check and Download against a local HTTPS server.

class Served : public ::testing::Test {
 protected:
  // Runs once per suite, before the first fixture object exists, so the trust is in place when
  // client is constructed. Shelled inherits it and gets its own run.
  static void SetUpTestSuite() { peers::trustTestCa(); }

  // Members are initialised in the order they are declared: client needs the address of a server
  // that already exists, so srv has to stay above it.
  HttpsServer srv;
  net::HttpClient client{{.dial = peers::dialTo(srv.hostport()), .timeout = 20s, .followRedirects = true}};
  Publisher pub;
  TempDir dir;

  // Publishes body as the manifest and runs Check as if release `running` were installed. The
  // handler captures by value, so it owns a copy of body and doesn't depend on the caller's string
  // after this function returns.
  Result<CheckResult> check(const std::string& body, int status = 200, const std::string& running = "0.3.0") {
    srv.handle("/releases/latest.json",
               [=](const HttpsRequest&) { return HttpsReply{.status = status, .body = bytesOf(body)}; });
    // run() blocks until the coroutine has finished, so the tests can read results and server
    // counters straight afterwards.
    return runtime::run(Check(client, after(10s), onDomain(srv, "/releases/latest.json"), running));
  }
  // Registering a path again replaces its earlier reply. The table-driven tests rely on this to
  // give each case its own body and status.
  void serve(const std::string& path, std::string body, int status = 200) {
    srv.handle(path, [=](const HttpsRequest&) { return HttpsReply{.status = status, .body = bytesOf(body)}; });
  }
  // The version passed here is the one Download verifies the signature against, whatever version
  // the artifact was signed for. An empty `into` stands for the fixture's directory.
  Result<std::string> download(const Artifact& a, const std::string& version = "0.4.0", std::string into = "") {
    if (into.empty()) into = dir.path.string();
    return runtime::run(Download(client, after(20s), pub.publicKey(), version, into, a));
  }
};

// A successful check reports the published version in each case below, but carries an artifact
// only if that version is newer and the manifest has an entry for this platform. Callers have to
// test the artifact, not the version, to learn whether there is something to install.
TEST_F(Served, CheckOffersOnlyANewerReleaseForThisPlatform) {
  auto a = pub.artifact("new", "0.4.0", onDomain(srv, "/file"));
  auto newer = check(manifestJSON("0.4.0", platform, a));
  ASSERT_TRUE(newer) << newer.error().text;
  EXPECT_EQ(newer->version, "0.4.0");
  ASSERT_TRUE(newer->artifact);
  EXPECT_EQ(*newer->artifact, a);

  // None of these is an error. "v0.3" against the running 0.3.0 is equal once the v is dropped and
  // the missing part is read as zero, yet the version comes back as the manifest spells it.
  struct Case {
    const char* name;
    std::string body;
    std::string version;
  } none[] = {
      {"same version", manifestJSON("0.3.0", platform, a), "0.3.0"},
      {"same with v", manifestJSON("v0.3", platform, a), "v0.3"},
      {"older", manifestJSON("0.2.9", platform, a), "0.2.9"},
      {"other platform only", manifestJSON("0.4.0", "darwin-arm64", a), "0.4.0"},
      {"no artifacts", R"({"version":"1.0.0"})", "1.0.0"},
  };
  for (const auto& c : none) {
    auto r = check(c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->version, c.version) << c.name;
    EXPECT_FALSE(r->artifact) << c.name;
  }
}

TEST_F(Served, CheckFailures) {
  // The body isn't JSON either, but the error names the status: the status is looked at before the
  // text is parsed.
  auto r = check("not found", 404);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "update manifest: HTTP 404");
  EXPECT_FALSE(check("{\"version\":", 200));
  // A value that does not end within 1 MiB is cut there and cannot be decoded.
  std::string huge = R"({"version":"0.4.0","pad":")" + std::string(manifest_limit, 'x') + R"("})";
  EXPECT_FALSE(check(huge));
  // Within the limit, padding after the value is not looked at.
  auto padded = check(R"({"version":"0.4.0"})" + std::string(manifest_limit, ' '));
  // The object closes after 19 bytes, so the whole body is manifest_limit + 19 bytes long and
  // still succeeds. Exceeding the limit cuts the body and is no error in itself.
  EXPECT_TRUE(padded) << padded.error().text;
}

TEST_F(Served, DownloadVerifiesAndKeepsTheFile) {
  // Three MiB arrive in many pieces. The i * 31 term alone would repeat every 256 bytes; adding i
  // / 977 shifts the pattern as it goes, so a lost or swapped piece changes the content.
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + i / 977);
  auto a = pub.artifact(body, "0.4.0", onDomain(srv, "/file"));
  // Done after signing: the signature covers the lower-case digest, so both the signature check
  // and the comparison with the computed hash have to cope with upper case.
  for (char& c : a.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve("/file", body);
  auto path = download(a);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(fs::path(*path).parent_path(), dir.path);
  // rfind with position 0 tests for a prefix. cleanupAt recognises abandoned downloads by this
  // same prefix, so the two must change together.
  EXPECT_EQ(fs::path(*path).filename().string().rfind("ovelin-update-", 0), 0u);
  EXPECT_EQ(fs::path(*path).extension(), "");
  // Compared with == inside EXPECT_TRUE, because a failing EXPECT_EQ would print megabytes of
  // binary data.
  EXPECT_TRUE(slurp(*path) == body);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask also covers the set-user-ID, set-group-ID and sticky bits, so this proves that the
  // file is executable by its owner and open to nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(Served, DownloadRefusesBeforeAnyRequest) {
  const std::string d = build::domain;
  // Signs "abc" for the given version and URL, then overwrites Size. As the signature doesn't
  // cover the size, such a case gets past the signature check and reaches the size check it is
  // meant for.
  auto signedFor = [&](std::string url, int64_t size = 3, std::string version = "0.4.0") {
    auto a = pub.artifact("abc", version, url);
    a.Size = size;
    return a;
  };
  auto port = std::to_string(srv.port());
  // Each row is turned down on the manifest's data alone. The host must equal the build's domain:
  // a sub-domain is refused, and so is a name that merely ends in the domain, which a plain suffix
  // comparison would let through. Size has to lie between 1 and max_size, both included.
  struct Case {
    const char* name;
    Artifact artifact;
    const char* error;
  } cases[] = {
      {"signed for another version", signedFor(onDomain(srv, "/file"), 3, "0.4.1"), "update: signature does not match"},
      {"http", signedFor("http://" + d + ":" + port + "/file"), "update: unexpected download location"},
      {"other host", signedFor("https://other.test:" + port + "/file"), "update: unexpected download location"},
      {"sub-domain", signedFor("https://www." + d + ":" + port + "/file"), "update: unexpected download location"},
      {"suffix look-alike", signedFor("https://evil" + d + "/file"), "update: unexpected download location"},
      {"size 0", signedFor(onDomain(srv, "/file"), 0), "update: unreasonable size"},
      {"negative size", signedFor(onDomain(srv, "/file"), -1), "update: unreasonable size"},
      {"size over 120 MiB", signedFor(onDomain(srv, "/file"), max_size + 1), "update: unreasonable size"},
  };
  // The server would answer correctly, so a check that let a case through would show up as a
  // success and as a counted request.
  serve("/file", "abc");
  for (const auto& c : cases) {
    auto r = download(c.artifact);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
  // The port is far above 65535, so the URL itself doesn't parse. The error's wording is left open
  // here.
  EXPECT_FALSE(download(signedFor("https://" + d + ":99999999/x"))) << "URL parse error";
  EXPECT_EQ(srv.requests().size(), 0u);
  EXPECT_TRUE(dir.names().empty());
}

TEST_F(Served, DownloadAcceptsTheDomainOnPort443AndTheLargestSize) {
  // dial_to sends every host:port to the server, so port 443 reaches it.
  serve("/file", "abc");
  auto a = pub.artifact("abc", "0.4.0", "https://" + std::string(build::domain) + ":443/file");
  auto r = download(a);
  ASSERT_TRUE(r) << r.error().text;
  // 120 MiB passes the size check: the server then sends less, which is the next check's failure.
  auto big = pub.artifact("abc", "0.4.0", onDomain(srv, "/file"));
  // Changed after signing, which the signature tolerates. The server sends 3 bytes where 120 MiB
  // are announced, so an error about the real length proves that the announced one was accepted.
  big.Size = max_size;
  auto b = download(big);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text, "update: size does not match");
  // The first download is still there and the failed one is gone: a failure removes its own file
  // and leaves others in the directory alone.
  EXPECT_EQ(dir.names(), std::vector<std::string>{fs::path(*r).filename().string()});
}

TEST_F(Served, DownloadFailuresLeaveNoFile) {
  const std::string body = "the new release";
  auto a = pub.artifact(body, "0.4.0", onDomain(srv, "/file"));
  std::string sameLength = body;
  // Same length, one letter changed, so the size check passes and only the hash can tell the
  // difference.
  sameLength[0] = 'T';
  struct Case {
    const char* name;
    std::string served;
    int status;
    const char* error;
  } cases[] = {
      {"one byte more", body + "!", 200, "update: size does not match"},
      {"much more", body + std::string(1 << 20, '!'), 200, "update: size does not match"},
      {"one byte less", body.substr(1), 200, "update: size does not match"},
      {"empty", "", 200, "update: size does not match"},
      {"other content", sameLength, 200, "update: hash does not match"},
      {"not found", "gone", 404, "update download: HTTP 404"},
      // longer than the artifact: the status decides, not the size
      {"long not found", std::string(3 << 20, 'x'), 404, "update download: HTTP 404"},
      {"server error", "", 503, "update download: HTTP 503"},
  };
  for (const auto& c : cases) {
    serve("/file", c.served, c.status);
    auto r = download(a);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
    // Checked inside the loop, so a leftover is blamed on the case that made it.
    EXPECT_TRUE(dir.names().empty()) << c.name;
  }
}

// The target file is opened before anything is requested, as the request count of zero shows. The
// error is of the manual kind, which installUpdate answers by opening the download page instead of
// reporting a technical failure.
TEST_F(Served, DownloadIntoADirectoryThatTakesNoFileIsManual) {
  serve("/file", "abc");
  auto r = download(pub.artifact("abc", "0.4.0", onDomain(srv, "/file")), "0.4.0", (dir.path / "missing").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(isManual(r.error()));
  EXPECT_EQ(srv.requests().size(), 0u);
}

// The host must be exactly the one given to systemDial. A sub-domain is refused, and so is an IP
// literal, although that would need no look-up.
TEST(SystemDial, RefusesEveryOtherHostWithoutALookUp) {
  auto dial = systemDial("update.test");
  for (const char* hp : {"other.test:443", "sub.update.test:443", "127.0.0.1:443"}) {
    auto r = runtime::run(dial(hp, after(2s)));
    ASSERT_FALSE(r) << hp;
    EXPECT_NE(r.error().text.find("refusing"), std::string::npos) << r.error().text;
  }
}

// ---------------------------------------------------------------------------------------------
// Install, clean-up and the relaunch command, on copies in a temporary directory.

class Installing : public ::testing::Test {
 protected:
  // Has to stay above the three paths, which are built from it. The space in the executable's name
  // makes sure paths are passed on whole, and the new file carries the prefix that clean-up looks
  // for.
  TempDir dir;
  fs::path exe = dir.path / "ovelin dns";
  fs::path old = dir.path / "ovelin dns.old";
  fs::path fresh = dir.path / "ovelin-update-abc123";

  void SetUp() override {
    put(exe, "old release");
    // The two files get different modes on purpose: after a swap, 0755 on the new release shows
    // that the old executable's mode was carried over and not the 0700 of the download.
    fs::permissions(exe, fs::perms(0755));
    put(fresh, "new release");
    fs::permissions(fresh, fs::perms(0700));
  }
};

TEST_F(Installing, SwapsTheFilesAndReturnsTheRelaunchCommand) {
  // A hard link can't be made over an existing name, so a leftover .old from an earlier update
  // must be cleared away or it would block this one.
  put(old, "stale from an earlier update");
  struct stat before {};
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);
  auto cmd = installAt(exe.string(), fresh.string());
  ASSERT_TRUE(cmd) << cmd.error().text;
  EXPECT_EQ(*cmd, linuxRelaunch(exe.string()));
  EXPECT_EQ(slurp(exe), "new release");
  EXPECT_EQ(slurp(old), "old release");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
  // The old release got its second name by a hard link, and the new one was renamed over exe:
  // there was never a moment without a file at exe.
  struct stat kept {};
  ASSERT_EQ(::stat(old.c_str(), &kept), 0);
  // Equal inode numbers mean the very same file under a new name. A copy would have the same
  // content but another inode.
  EXPECT_EQ(kept.st_ino, before.st_ino);

  // The .old file outlives the install and goes in a separate clean-up call, which must be
  // harmless when repeated.
  cleanupAt(exe.string());
  EXPECT_FALSE(fs::exists(old));
  cleanupAt(exe.string());  // nothing left to remove: no complaint
  EXPECT_EQ(dir.names(), std::vector<std::string>{"ovelin dns"});
}

TEST_F(Installing, AFailedRenameRestoresTheOldExecutable) {
  TempDir elsewhere;  // a new file that cannot be renamed into place
  // rename() can't cross file systems, and /dev/shm is usually a separate one. The process id
  // keeps test runs at the same time from sharing the file.
  fs::path shm = "/dev/shm/ovelin-update-test-" + std::to_string(::getpid());
  struct Case {
    const char* name;
    fs::path file;
  } cases[] = {{"missing file", dir.path / "ovelin-update-missing"}, {"other file system", shm}};
  for (const auto& c : cases) {
    if (c.file == shm) {
      put(shm, "new release");
      struct stat a {
      }, b{};
      ::stat(shm.c_str(), &a);
      ::stat(dir.path.c_str(), &b);
      if (a.st_dev == b.st_dev) continue;  // same file system here: the rename would work
    }
    // Both cases use the same executable, so the second one also depends on the first having put
    // everything back.
    auto r = installAt(exe.string(), c.file.string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(isManual(r.error())) << c.name;
    EXPECT_EQ(slurp(exe), "old release") << c.name;
    // By the time the rename fails, the old release may already have its second name. That name
    // has to be taken back, and the new file is dropped even though it was not installed.
    EXPECT_FALSE(fs::exists(old)) << c.name;
    EXPECT_FALSE(fs::exists(c.file)) << c.name;
  }
}

TEST_F(Installing, CleanupRemovesDownloadsLeftByACrash) {
  put(dir.path / "ovelin-update-0123abcd", "half a download");
  // Downloads are plain files: a folder or a link of that name is not ours and stays.
  fs::create_directory(dir.path / "ovelin-update-dir");
  // The link points at the executable itself, so following it during clean-up would put the
  // installed program at risk.
  fs::create_symlink(exe, dir.path / "ovelin-update-link");
  // Contains the prefix but doesn't start with it, so a search anywhere in the name would delete a
  // stranger's file.
  put(dir.path / "notes-ovelin-update-1", "someone else's");
  cleanupAt(exe.string());
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"notes-ovelin-update-1", "ovelin dns", "ovelin-update-dir",
                                                   "ovelin-update-link"}));
  EXPECT_EQ(slurp(exe), "old release");
}

// A capability is stored with the file, not with its name. A new file renamed into place would
// lack it and the program would lose that right, so the install is refused as manual.
TEST_F(Installing, AnExecutableWithAFileCapabilityIsNotSwapped) {
  // cap_net_bind_service=+ep, as setcap writes it (revision 2, effective).
  const uint32_t caps[5] = {0x02000001, 1u << 10, 0, 0, 0};
  // Writing this attribute takes a privilege that an ordinary test run lacks, hence a skip and not
  // a failure.
  if (::setxattr(exe.c_str(), "security.capability", caps, sizeof caps, 0) != 0)
    GTEST_SKIP() << "cannot set a file capability here: " << std::strerror(errno);
  auto r = installAt(exe.string(), fresh.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(isManual(r.error()));
  EXPECT_EQ(slurp(exe), "old release");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(Installing, AProgramFromAPackageIsLeftToThePackageManager) {
  // dpkg's list of the package's files names the program: the next upgrade would overwrite a
  // swapped-in file, so the update is the package manager's.
  const fs::path list = dir.path / "ovelindns.list";
  // The listed path is the executable's plus an x, so a search for a substring would find it.
  // Whole lines have to match.
  put(list, "/.\n/usr\n/usr/bin\n" + exe.string() + "x\n");
  EXPECT_FALSE(ownedByPackage(exe.string(), list.string()));  // a longer name is another file
  put(list, "/.\n/usr\n" + exe.string() + "\n/usr/share/doc/ovelindns\n");
  EXPECT_TRUE(ownedByPackage(exe.string(), list.string()));
  auto r = installAt(exe.string(), fresh.string(), list.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(isManual(r.error()));
  EXPECT_EQ(slurp(exe), "old release");
  EXPECT_FALSE(fs::exists(fresh));
  // Without a list the program counts as not installed from a package, so systems that lack the
  // list can still update themselves.
  EXPECT_FALSE(ownedByPackage(exe.string(), (dir.path / "no-such.list").string()));
}

// With no executable to replace there is nothing to roll back, but the downloaded file must still
// be removed, as in the other refusals.
TEST_F(Installing, AMissingExecutableIsManualAndDropsTheNewFile) {
  auto r = installAt((dir.path / "not-there").string(), fresh.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(isManual(r.error()));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(slurp(exe), "old release");
}

// The second Windows path holds %PATH% and !x!. cmd expands a variable once and doesn't look
// through its value again, so %PATH% inside OVELIN_RELAUNCH stays as text, and /v:off keeps the
// exclamation marks literal.
TEST(Relaunch, CommandTexts) {
  // One command line for cmd.exe, exactly: /s drops the outer quotation marks and runs the rest as
  // written, so no backslash escape ever reaches cmd. The path itself travels in the environment:
  // cmd would expand "%...%" in it even inside quotation marks.
  for (const char* exe : {R"(C:\Program Files\OvelinDNS & Co\OvelinDNS.exe)", R"(C:\Apps\100%PATH%!x!\OvelinDNS.exe)"})
    EXPECT_EQ(windowsRelaunch(exe),
              (Command{R"(C:\Windows\System32\cmd.exe)",
                       {},
                       R"("C:\Windows\System32\cmd.exe" /d /v:off /s /c ""C:\Windows\System32\timeout.exe" /t 1 )"
                       R"(/nobreak >nul & start "" "%OVELIN_RELAUNCH%"")",
                       {{"OVELIN_RELAUNCH", exe}}}));
  auto c = linuxRelaunch("/opt/o'v $(x)/ovelin");
  EXPECT_EQ(c.program, "/bin/sh");
  // With sh -c, the word after the script becomes $0 inside it. The script can therefore start the
  // program from a quoted parameter, and quotes, spaces or $(x) in the path are plain characters
  // to the shell.
  ASSERT_EQ(c.args.size(), 3u);
  EXPECT_EQ(c.args[0], "-c");
  EXPECT_EQ(c.args[1].find("/opt"), std::string::npos) << "the path is an argument, not command text";
  EXPECT_EQ(c.args[2], "/opt/o'v $(x)/ovelin");
}

TEST(Relaunch, StartsTheExecutableAtItsPathAfterASecond) {
  TempDir dir;
  // A path that a shell would break up or run pieces of, were it part of the command text.
  fs::path folder = dir.path / "a b'c\"$(touch injected)`touch injected2`;touch injected3";
  fs::create_directories(folder);
  fs::path exe = folder / "ovelin";
  put(exe, "#!/bin/sh\necho \"$$\" > \"$(dirname \"$0\")/ran\"\n");
  fs::permissions(exe, fs::perms(0755));
  auto began = Clock::now();
  ASSERT_TRUE(startDetached(linuxRelaunch(exe.string())));
  // Looked at right after startDetached returns. The pause gives the old process time to quit
  // before the new one starts.
  EXPECT_FALSE(fs::exists(folder / "ran")) << "started before the pause";
  while (!fs::exists(folder / "ran") && Clock::now() - began < 20s) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(folder / "ran"));
  // The pause is one second; 900 ms leaves room for differences in timing. The 20 s limit above
  // keeps a failed start from hanging the test.
  EXPECT_GE(Clock::now() - began, 900ms);
  // Had a piece of the path been run as a command, touch would have left one of these files, most
  // likely in the working directory, which the relative name checks.
  for (const char* f : {"injected", "injected2", "injected3"}) {
    EXPECT_FALSE(fs::exists(f));
    EXPECT_FALSE(fs::exists(dir.path / f));
  }
}

// The failure to run the program must reach the caller, even though a detached child is not waited
// for. The message names the program that could not be started.
TEST(Relaunch, AProgramThatCannotRunIsAnError) {
  auto r = startDetached(Command{"/nonexistent/ovelin", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("/nonexistent/ovelin"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The shell's side: the watch, the install on request, the resume marker.

class Shelled : public Served {
 protected:
  // Lies in the directory that workDir returns, so the download and the executable share a file
  // system and the rename can succeed.
  fs::path exe = dir.path / "ovelin";
  fs::path marker = dir.path / "resume";
  std::vector<std::string> calls;  // what the shell was asked to do, in order
  std::vector<Command> started;

  void SetUp() override { put(exe, "old release"); }

  // Wires the real check, download and install to the fixture. The start callback records the
  // command and launches nothing. The callbacks hold `this` and the source points at client, so a
  // Source must not outlive its test.
  Source source() {
    return Source{.client = &client,
                  .manifestURL = onDomain(srv, "/releases/latest.json"),
                  .publicKey = pub.publicKey(),
                  .version = "0.3.0",
                  .workDir = [this]() -> Result<std::string> { return dir.path.string(); },
                  .install = [this](const std::string& f) { return installAt(exe.string(), f); },
                  .start = [this](const Command& c) -> Result<void> {
                    started.push_back(c);
                    calls.push_back("start");
                    return {};
                  },
                  .marker = [this]() -> Result<std::string> { return marker.string(); }};
  }
  Shell shell(bool connected, bool disconnects = true) {
    return Shell{.connected = [=] { return connected; },
                 .disconnect = [=, this]() -> Result<void> {
                   // Notes whether the marker already existed at this moment. An expected plain
                   // "disconnect" thereby proves the order: the marker is written after the
                   // connection is down, not before.
                   calls.push_back(fs::exists(marker) ? "disconnect after marker" : "disconnect");
                   if (!disconnects) return fail("E_DENIED");
                   return {};
                 },
                 .openURL = [this](const std::string& u) { calls.push_back("open " + u); },
                 .quit = [this] { calls.push_back("quit"); }};
  }
  // Publishes manifest and file together. A non-empty servedBody is sent in place of the signed
  // content to imitate a damaged download; an empty one means the signed body.
  void release(const std::string& version, const std::string& body, const std::string& servedBody = "") {
    auto a = pub.artifact(body, version, onDomain(srv, "/file"));
    serve("/releases/latest.json", manifestJSON(version, platform, a));
    serve("/file", servedBody.empty() ? body : servedBody);
  }
};

TEST_F(Shelled, NothingNewerChangesNothing) {
  release("0.3.0", "same");
  ASSERT_TRUE(installUpdate(shell(true), source()));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(slurp(exe), "old release");
  // The one request is the manifest: being up to date is a success, and the file isn't fetched.
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(Shelled, InstallsThenDisconnectsMarksRelaunchesAndQuits) {
  // The marker appears only if there was a connection and it was taken down. A failed disconnect
  // doesn't stop the update: the new release is installed by then, so it is still started and the
  // shell still quits.
  struct Case {
    const char* name;
    bool connected, disconnects, marker;
    std::vector<std::string> calls;
  } cases[] = {
      {"connected", true, true, true, {"disconnect", "start", "quit"}},
      {"disconnect fails", true, false, false, {"disconnect", "start", "quit"}},
      {"not connected", false, true, false, {"start", "quit"}},
  };
  for (const auto& c : cases) {
    // The previous case replaced the executable and may have left a marker, so each case starts
    // from a fresh state.
    put(exe, "old release");
    calls.clear();
    started.clear();
    fs::remove(marker);
    release("0.4.0", "new release");
    auto r = installUpdate(shell(c.connected, c.disconnects), source());
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(slurp(exe), "new release") << c.name;
    EXPECT_EQ(started, std::vector<Command>{linuxRelaunch(exe.string())}) << c.name;
    EXPECT_EQ(fs::exists(marker), c.marker) << c.name;
    if (c.marker) {
      EXPECT_EQ(slurp(marker), "1");
      EXPECT_EQ(fs::status(marker).permissions(), fs::perms(0600));
    }
    // Only the executable, its predecessor and the marker: no download left over.
    for (const auto& n : dir.names()) EXPECT_TRUE(n == "ovelin" || n == "ovelin.old" || n == "resume") << n;
  }
}

TEST_F(Shelled, ManualCasesOpenTheDownloadPage) {
  release("0.4.0", "new release");
  // Three ways to fail locally: a work directory that doesn't exist stops the download, a missing
  // executable stops the install, and a workDir callback that fails stops things before either.
  // All three must end alike.
  auto nowhere = source();
  nowhere.workDir = [this]() -> Result<std::string> { return (dir.path / "missing").string(); };
  auto unplaceable = source();
  unplaceable.install = [this](const std::string& f) { return installAt((dir.path / "missing").string(), f); };
  auto noWorkDir = source();
  noWorkDir.workDir = []() -> Result<std::string> { return fail("no executable"); };
  for (auto* s : {&nowhere, &unplaceable, &noWorkDir}) {
    calls.clear();
    auto r = installUpdate(shell(true), *s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, E_UPDATE_MANUAL);
    // The page is the single action taken: no disconnect, start or quit, so a user who has to
    // update by hand keeps a working connection.
    EXPECT_EQ(calls, std::vector<std::string>{"open " + downloadPage()});
    EXPECT_EQ(slurp(exe), "old release");
  }
}

TEST_F(Shelled, OtherFailuresAreReturnedAndChangeNothing) {
  // "tampered!!" has 10 bytes and "new release" 11, so the size check catches it before the hash
  // is compared.
  release("0.4.0", "new release", "tampered!!");
  auto r = installUpdate(shell(true), source());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "update: size does not match");
  serve("/releases/latest.json", "", 500);
  r = installUpdate(shell(true), source());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "update manifest: HTTP 500");
  // Unlike the manual cases, these failures don't open the download page; the caller gets the
  // original error text.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(dir.names(), std::vector<std::string>{"ovelin"});
}

TEST_F(Shelled, WatchReportsSuccessfulChecksOnly) {
  // Counted on the server's side and read by the test's thread, hence atomic.
  std::atomic<int> n{0};
  auto newer = pub.artifact("x", "0.4.0", onDomain(srv, "/file"));
  srv.handle("/releases/latest.json", [&](const HttpsRequest&) {
    switch (n++) {
      case 0: return HttpsReply{.body = bytesOf(manifestJSON("0.4.0", platform, newer))};
      case 1: return HttpsReply{.status = 502};  // the network is down: keep what was found
      default: return HttpsReply{.body = bytesOf(R"({"version":"0.3.0"})")};
    }
  });
  std::mutex mu;
  std::vector<std::string> found;
  WatchOptions o{.first = 50ms,
                 .every = 50ms,
                 .limit = 10s,
                 .found =
                     [&](const std::string& v) {
                       std::lock_guard l(mu);
                       found.push_back(v);
                     },
                 .source = source()};
  auto began = Clock::now();
  {
    // Waits for the fourth request, not the third: the counter rises when a request arrives, and
    // the third check's result is sure to be reported only once the loop has moved on to the next.
    // By then two successful checks have been reported. The watch thread uses o by reference, so o
    // has to outlive it.
    std::jthread t([&](std::stop_token st) { watch(o, st); });
    while (n < 4 && Clock::now() - began < 20s) std::this_thread::sleep_for(10ms);
  }  // stops and joins
  std::lock_guard l(mu);
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0], "0.4.0");
  // An empty string reports that a check succeeded and found nothing newer, which lets the
  // receiver withdraw an earlier offer.
  EXPECT_EQ(found[1], "");
}

// Leaving the block requests a stop and joins at once, while the watch is in its 24-hour first
// wait. A plain sleep would hang the test here. No source or callback is set, as no check is due.
TEST(Watch, StopsDuringItsWaits) {
  WatchOptions o{.first = 24h, .every = 24h};
  auto began = Clock::now();
  {
    std::jthread t([&](std::stop_token st) { watch(o, st); });
  }
  EXPECT_LT(Clock::now() - began, 10s);
}

TEST(Resume, MarkerIsTakenOnce) {
  TempDir dir;
  Source s;
  s.marker = [&]() -> Result<std::string> { return (dir.path / "resume").string(); };
  EXPECT_FALSE(takeResumeMarker(s));
  put(dir.path / "resume", "1");
  // Taking the marker deletes it, so one update resumes one start; the later call finds nothing.
  EXPECT_TRUE(takeResumeMarker(s));
  EXPECT_FALSE(fs::exists(dir.path / "resume"));
  EXPECT_FALSE(takeResumeMarker(s));
  // An unknown marker location counts as no marker, not as an error.
  s.marker = []() -> Result<std::string> { return fail("no data directory"); };
  EXPECT_FALSE(takeResumeMarker(s));
}

// The release tool's manifest is what Check reads and Verify accepts.
TEST(ReleaseTool, SignsWhatVerifyAccepts) {
  TempDir dir;
  const std::string tool = std::string(OVELIN_SOURCE_DIR) + "/tools/sign-release";
  // Sends the tool's output to a file and discards its messages; 0 means success. Paths stand in
  // single quotes for the shell, so they must not contain one themselves.
  auto run = [&](const std::string& args, const fs::path& out) {
    return std::system(("'" + tool + "' " + args + " > '" + out.string() + "' 2> /dev/null").c_str());
  };
  auto key = dir.path / "key.pem";
  ASSERT_EQ(run("--keygen '" + key.string() + "'", dir.path / "public"), 0);
  EXPECT_EQ(fs::status(key).permissions(), fs::perms(0600));
  std::string publicKey = slurp(dir.path / "public");
  // Drops the line end that the tool prints after the key, leaving the bare Base64 text that
  // Verify expects.
  publicKey.erase(publicKey.find_last_not_of('\n') + 1);
  put(dir.path / "release", "the new release");
  // After the options come groups of three: platform, URL, file. The second group signs the key
  // file itself, simply as a file with other content.
  ASSERT_EQ(run("--key '" + key.string() + "' --version v0.4.0 " + platform + " https://" + build::domain + "/d/x '" +
                    (dir.path / "release").string() + "' other-platform https://" + build::domain + "/d/y '" +
                    key.string() + "'",
                dir.path / "latest.json"),
            0);
  auto m = parseManifest(slurp(dir.path / "latest.json"));
  ASSERT_TRUE(m) << m.error().text;
  // The v is kept. Verify below has to be given the same spelling, because the version enters the
  // signed message as written.
  EXPECT_EQ(m->Version, "v0.4.0");
  ASSERT_EQ(m->Artifacts.size(), 2u);
  const auto& a = m->Artifacts[platform];
  EXPECT_EQ(a.Size, 15);
  EXPECT_EQ(a.SHA256, crypto::hex(crypto::sha256(crypto::view("the new release"))));
  EXPECT_TRUE(Verify(publicKey, "v0.4.0", platform, a));
  // The next line proves this entry valid for its own platform, so the refusal here comes from the
  // platform name and not from a bad signature.
  EXPECT_FALSE(Verify(publicKey, "v0.4.0", platform, m->Artifacts["other-platform"]));
  EXPECT_TRUE(Verify(publicKey, "v0.4.0", "other-platform", m->Artifacts["other-platform"]));
  // A version that would break the JSON is refused, not written.
  EXPECT_NE(
      run("--key '" + key.string() + "' --version '0.4\"' x https://a/b '" + key.string() + "'", dir.path / "bad"), 0);
}

TEST(Locations, FromTheBuildsDomain) {
  EXPECT_EQ(manifestLocation(), "https://" + std::string(build::domain) + "/releases/latest.json");
  EXPECT_EQ(downloadPage(), "https://" + std::string(build::domain) + "/#download");
  // The built-in manifest address must itself pass the location check, or a build for this domain
  // could not fetch its own updates.
  EXPECT_TRUE(checkLocation(manifestLocation(), build::domain));
  auto key = crypto::base64Decode(build::update_key);
  ASSERT_TRUE(key) << "the build's publisher key is no Base64";
  // Verify refuses a key of another length, so a build with a wrong key would reject each release.
  // This catches it before shipping.
  EXPECT_EQ(key->size(), 32u);
}

}  // namespace
}  // namespace ovelin::update
