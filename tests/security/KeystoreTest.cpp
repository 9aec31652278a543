// varnel-keystore as its users run it, and the bus client's checks of what it made: every
// fault that Fast DDS would refuse without a word gives one error naming the file and why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <sys/stat.h>

#include "Issue.h"
#include "TestSupport.h"
#include "Varnel.h"
#include "participant/Keystore.h"
#include "participant/Pki.h"

using namespace std::chrono_literals;
using testsupport::Process;

namespace {

namespace fs = std::filesystem;
using varnel::keystore::Identity;
using varnel::keystore::Layout;

std::string tool() {
    return testsupport::bin_dir() + "/varnel-keystore";
}

struct ToolRun {
    int status;
    std::vector<std::string> lines;
    std::string output;
};

// Runs the tool to its end and returns its exit status with what it printed. A test can therefore
// read files under the keystore as soon as this returns. Entries in env are handed to the process
// along with the arguments.
ToolRun keystore(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    Process p(tool(), args, env);
    const int status = p.wait_exit(60s);
    // The process can be gone before its last output has been read, so the lines are taken only
    // after the output has ended or 5 s have passed.
    p.wait_for_output_end(5s);
    return {status, p.lines(), p.output()};
}

std::string slurp(const std::string& path) {
    return varnel::pki::read_file(path);
}

class Keystores : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/varnel-keystore-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // A subfolder that does not exist yet, because create without --force refuses an existing
        // keystore. Tests put further files, such as a second keystore, beside it in dir_, and
        // TearDown removes them all together.
        ks_ = dir_ + "/ks";
        ASSERT_EQ(keystore({"create", ks_}).status, 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string dir_, ks_;
};

// Letters, digits, '_' and '-' stay as they are; other bytes become '%' and two uppercase hex
// digits. The dot is escaped too, so ".." turns into "%2E%2E" and cannot climb out of the folder.
// '%' itself is escaped, so "100%" gives "100%25" and cannot collide with an escaped name. The
// empty name gets a lone "%", which no escape produces, since an escape has two digits after it.
// The name with a NUL is built with its length, or it would end at "a".
TEST(KeystoreFileName, KeepsNamesInsideTheIdentitiesFolderAndApart) {
    const std::string long_a(300, 'a');
    const struct {
        std::string name, file;
    } cases[] = {
        {"AD_Hardware_Service", "AD_Hardware_Service"},
        {"bus-monitor", "bus-monitor"},
        {"..", "%2E%2E"},
        {"../../etc/passwd", "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd"},
        {"", "%"},
        {std::string("a\0b", 3), "a%00b"},
        {"测", "%E6%B5%8B"},
        {"100%", "100%25"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(varnel::keystore::file_name(c.name), c.file) << c.name;
    }
    // Long names: at most 64 characters, and two that differ only at the end stay apart.
    const std::string a = varnel::keystore::file_name(long_a), b = varnel::keystore::file_name(long_a + "b");
    EXPECT_LE(a.size(), 64u);
    EXPECT_LE(b.size(), 64u);
    EXPECT_NE(a, b);
    // Escaped one by one, 100 slashes would take 300 characters, so this name has to be shortened
    // as well, and the short form must not let a raw slash through.
    EXPECT_EQ(varnel::keystore::file_name(std::string(100, '/')).find('/'), std::string::npos);
}

TEST_F(Keystores, AddsIdentitiesWithPrivateKeysAndListsThem) {
    ToolRun added = keystore({"add", ks_, "AD_Hardware_Service"});
    ASSERT_EQ(added.status, 0) << added.output;
    // Naming one topic with --subscribe replaces the default of both topics both ways: the listing
    // below shows "publish -" for this identity. The name holds slashes and dots to show that it
    // ends up as one folder.
    added = keystore({"add", ks_, "monitor/../x", "--subscribe", "Command", "--days", "2"});
    ASSERT_EQ(added.status, 0) << added.output;

    const Layout layout(ks_);
    for (const std::string& key :
         {layout.identity_ca_key(), layout.permissions_ca_key(),
          Identity(layout, "AD_Hardware_Service").key(), Identity(layout, "monitor/../x").key()}) {
        struct stat st {};
        ASSERT_EQ(::stat(key.c_str(), &st), 0) << key;
        // The mask drops the file type bits from st_mode; 0600 leaves reading and writing to the
        // owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
    }
    // Each '/' became %2F and each '.' became %2E, so the folder lies directly under identities
    // instead of one level up.
    EXPECT_TRUE(fs::is_directory(layout.identities() + "/monitor%2F%2E%2E%2Fx"));

    const ToolRun listed = keystore({"list", ks_});
    ASSERT_EQ(listed.status, 0) << listed.output;
    ASSERT_EQ(listed.lines.size(), 2u) << listed.output;
    // rfind with position 0 matches only at the start of the line, which leaves the expiry date
    // after "expires " unchecked because it changes from run to run.
    EXPECT_EQ(listed.lines[0].rfind(
                  "'AD_Hardware_Service'  publish Command, Telemetry  subscribe Command, Telemetry  "
                  "expires ",
                  0),
              0u)
        << listed.output;
    EXPECT_EQ(listed.lines[1].rfind("'monitor/../x'  publish -  subscribe Command  expires ", 0), 0u)
        << listed.output;
    EXPECT_EQ(listed.output.find("INVALID"), std::string::npos) << listed.output;
}

TEST_F(Keystores, OverwritesOnlyWithForce) {
    ASSERT_EQ(keystore({"add", ks_, "svc"}).status, 0);
    const Identity id(Layout(ks_), "svc");
    const std::string cert = slurp(id.cert());
    // A refusal has to leave the old certificate untouched, so the status and the file content are
    // both checked.
    EXPECT_NE(keystore({"add", ks_, "svc"}).status, 0);
    EXPECT_EQ(slurp(id.cert()), cert);
    EXPECT_EQ(keystore({"add", ks_, "svc", "--force"}).status, 0);
    EXPECT_NE(slurp(id.cert()), cert);

    const std::string ca = slurp(Layout(ks_).identity_ca());
    EXPECT_NE(keystore({"create", ks_}).status, 0);
    EXPECT_EQ(slurp(Layout(ks_).identity_ca()), ca);
    EXPECT_EQ(keystore({"create", ks_, "--force"}).status, 0);
    EXPECT_NE(slurp(Layout(ks_).identity_ca()), ca);
    // A new CA has not signed the earlier identities, so create --force has to remove their
    // folders along with the old CA files.
    EXPECT_FALSE(fs::exists(id.dir)) << "identities of the old CAs stay behind";
}

TEST_F(Keystores, ReportsEveryErrorInOneLine) {
    // The second case below relies on this identity being there already.
    ASSERT_EQ(keystore({"add", ks_, "svc"}).status, 0);
    const std::vector<std::vector<std::string>> cases = {
        {"create", ks_},                            // exists
        {"add", ks_, "svc"},                        // exists
        {"add", dir_ + "/nothing", "svc"},          // not a keystore
        {"list", dir_ + "/nothing"},                // not a keystore
        {"add", ks_, "x", "--days", "0"},           // bad value
        {"add", ks_},                               // NAME missing
        {"rotate", ks_},                            // no such command
        {},                                         // no command
        {"create", "/proc/varnel-cannot-be-here"},  // cannot write
    };
    for (const auto& args : cases) {
        const ToolRun r = keystore(args);
        EXPECT_NE(r.status, 0) << r.output;
        // This has to be an ASSERT: with no output, lines[0] below would read past the end of an
        // empty vector.
        ASSERT_EQ(r.lines.size(), 1u) << r.output;
        EXPECT_EQ(r.lines[0].rfind("varnel-keystore: ", 0), 0u) << r.output;
    }
    const ToolRun help = keystore({"add", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("--publish"), std::string::npos) << help.output;
}

// The tool under a hostile umask (000), with a link planted in the keystore first: the link
// is replaced or refused, never written through, and the modes are the keystore's own.
struct Planted {
    const char* name;
    // Plants links in `ks` (a keystore with the identity "svc") to files in `outside`.
    std::function<void(const std::string& ks, const std::string& outside)> plant;
    std::vector<std::string> args;  // after the keystore folder's place, see below
    bool ok;
};

void PrintTo(const Planted& p, std::ostream* os) {
    *os << p.name;
}

class HostileUmask : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/varnel-planted-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ks_ = dir_ + "/ks";
        outside_ = dir_ + "/outside";
        fs::create_directory(outside_);
        std::ofstream(outside_ + "/victim") << "not to be touched\n";
        ASSERT_EQ(hostile({"create", ks_}).status, 0);
        ASSERT_EQ(hostile({"add", ks_, "svc"}).status, 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // varnel-keystore with umask 000.
    ToolRun hostile(const std::vector<std::string>& args) {
        std::vector<std::string> sh = {"-c", "umask 000 && exec \"$0\" \"$@\"", tool()};
        sh.insert(sh.end(), args.begin(), args.end());
        Process p("/bin/sh", sh);
        const int status = p.wait_exit(60s);
        p.wait_for_output_end(5s);
        return {status, p.lines(), p.output()};
    }

    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode;
    }

    std::string dir_, ks_, outside_;
};

class PlantedLink : public HostileUmask, public ::testing::WithParamInterface<Planted> {};

void link_to(const std::string& target, const std::string& at) {
    fs::remove(at);
    fs::create_symlink(target, at);
}

TEST_P(PlantedLink, IsReplacedOrRefusedNeverWrittenThrough) {
    const auto& c = GetParam();
    c.plant(ks_, outside_);
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
        a = a == "KS" ? ks_ : a;
    }
    const ToolRun r = hostile(args);
    EXPECT_EQ(r.status == 0, c.ok) << r.output;
    if (!c.ok) {
        EXPECT_EQ(r.lines.size(), 1u) << r.output;
    }
    // Nothing outside the keystore changed or appeared.
    EXPECT_EQ(slurp(outside_ + "/victim"), "not to be touched\n");
    std::vector<std::string> outside;
    for (const auto& e : fs::directory_iterator(outside_)) {
        outside.push_back(e.path().filename().string());
    }
    EXPECT_EQ(outside, std::vector<std::string>{"victim"}) << r.output;
    // Every folder 0700, every key 0600, the rest 0644; no link was written through, and
    // what the tool wrote is a file of its own.
    for (const auto& e : fs::recursive_directory_iterator(ks_)) {
        const std::string path = e.path().string();
        const mode_t mode = mode_of(path);
        if (S_ISLNK(mode)) {
            EXPECT_FALSE(c.ok) << path << " is still a link after the tool replaced it";
            continue;
        }
        const std::string name = e.path().filename().string();
        const mode_t expected = S_ISDIR(mode)                                         ? 0700
                                : name == "key.pem" || e.path().extension() == ".key" ? 0600
                                                                                      : 0644;
        EXPECT_EQ(mode & 07777, expected) << path;
        EXPECT_NE(name.find(".new-"), 0u) << path << ": a temporary file left behind";
    }
    EXPECT_EQ(mode_of(ks_) & 07777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedLink,
    ::testing::Values(
        Planted{"identity_key_replaced_with_force",
                [](auto& ks, auto& out) { link_to(out + "/victim", ks + "/identities/svc/key.pem"); },
                {"add", "KS", "svc", "--force"},
                true},
        Planted{"dangling_identity_key_replaced_with_force",
                [](auto& ks, auto& out) { link_to(out + "/made", ks + "/identities/svc/key.pem"); },
                {"add", "KS", "svc", "--force"},
                true},
        Planted{"permissions_replaced_with_force",
                [](auto& ks, auto& out) { link_to(out + "/victim", ks + "/identities/svc/permissions.p7s"); },
                {"add", "KS", "svc", "--force"},
                true},
        Planted{"ca_key_replaced_with_force",
                [](auto& ks, auto& out) { link_to(out + "/victim", ks + "/identity_ca.key"); },
                {"create", "KS", "--force"},
                true},
        Planted{"dangling_governance_replaced_with_force",
                [](auto& ks, auto& out) { link_to(out + "/made", ks + "/governance.p7s"); },
                {"create", "KS", "--force"},
                true},
        Planted{"identity_folder_a_link",
                [](auto& ks, auto& out) { link_to(out, ks + "/identities/other"); },
                {"add", "KS", "other", "--force"},
                false},
        Planted{"dangling_identity_folder",
                [](auto& ks, auto& out) { link_to(out + "/made", ks + "/identities/other"); },
                {"add", "KS", "other"},
                false},
        Planted{"identities_folder_a_link",
                [](auto& ks, auto& out) {
                    fs::remove_all(ks + "/identities");
                    link_to(out, ks + "/identities");
                },
                {"add", "KS", "other"},
                false},
        Planted{"dangling_key_in_a_new_identity_without_force",
                [](auto& ks, auto& out) {
                    fs::create_directory(ks + "/identities/other");
                    ::chmod((ks + "/identities/other").c_str(), 0700);
                    link_to(out + "/made", ks + "/identities/other/key.pem");
                },
                {"add", "KS", "other"},
                false}),
    [](const auto& info) { return std::string(info.param.name); });

// Under umask 000 as well, a new keystore's parent folders, its own and its identities'
// are 0700, and a key 0600; a folder that create is given is set to 0700.
TEST_F(HostileUmask, FoldersAreForTheOwnerAloneWhateverTheUmask) {
    const std::string given = dir_ + "/given";
    ASSERT_EQ(::mkdir(given.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(given.c_str(), 0777), 0);
    ASSERT_EQ(hostile({"create", given}).status, 0);
    EXPECT_EQ(mode_of(given) & 07777, 0700u);
    const std::string deep = dir_ + "/made/on/the/way";
    ASSERT_EQ(hostile({"create", deep}).status, 0);
    ASSERT_EQ(hostile({"add", deep, "svc"}).status, 0);
    for (const std::string& folder :
         {dir_ + "/made", dir_ + "/made/on", deep, deep + "/identities", deep + "/identities/svc"}) {
        EXPECT_EQ(mode_of(folder) & 07777, 0700u) << folder;
    }
    EXPECT_EQ(mode_of(deep + "/identities/svc/key.pem") & 07777, 0600u);
    EXPECT_EQ(mode_of(deep + "/identities/svc/cert.pem") & 07777, 0644u);
}

// A keystore with the identity "svc", and one fault put into it.
struct Fault {
    const char* name;
    // Gets the keystore to damage and a second, intact one that has its own CAs and an identity of
    // the same name.
    std::function<void(const std::string& ks, const std::string& other)> make;
    // The test puts the keystore path and '/' before it and ": " after it, so a name that is only
    // the beginning of another file's name does not match.
    std::string file;    // under the keystore, as the error names it
    std::string reason;  // part of the reason
};

// GoogleTest finds this by argument lookup and shows the fault's name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const Fault& f, std::ostream* os) {
    *os << f.name;
}

class Refusal : public Keystores, public ::testing::WithParamInterface<Fault> {};

// Signs a new certificate for the existing key with the keystore's own CA, valid from 48 to 24
// hours ago. Name, key and signer all still fit, so the dates are the only thing left to refuse.
void reissue_expired(const std::string& ks) {
    namespace k = keystore;
    const Layout layout(ks);
    const Identity id(layout, "svc");
    const auto ca = varnel::pki::read_cert(layout.identity_ca());
    const auto ca_key = varnel::pki::read_key(layout.identity_ca_key());
    const auto key = varnel::pki::read_key(id.key());
    const auto now = k::Clock::now();
    const auto cert = k::make_identity(key.get(), "svc", ca.get(), ca_key.get(),
                                       {now - std::chrono::hours(48), now - std::chrono::hours(24)});
    k::write_cert(id.cert(), cert.get(), true);
}

TEST_P(Refusal, NamesTheFileAndTheReason) {
    // The second keystore also has an "svc", so a file copied from it differs in keys and signer
    // but not in the participant name.
    const std::string other = dir_ + "/other";
    ASSERT_EQ(keystore({"create", other}).status, 0);
    ASSERT_EQ(keystore({"add", other, "svc"}).status, 0);
    ASSERT_EQ(keystore({"add", ks_, "svc"}).status, 0);
    GetParam().make(ks_, other);
    // The bus client runs inside this test process, so the variable is set here and removed again
    // after the attempt, or later tests would inherit it.
    ASSERT_EQ(::setenv("VARNEL_SECURITY", ks_.c_str(), 1), 0);
    try {
        // The constructor is expected to throw; the line after it is reached only if the faulty
        // keystore was accepted.
        Varnel bus(testsupport::test_domain(), 3000, "svc", [](const std::string&) {});
        ADD_FAILURE() << "joined the bus";
    } catch (const VarnelError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(ks_ + "/" + GetParam().file + ": "), std::string::npos) << what;
        EXPECT_NE(what.find(GetParam().reason), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        EXPECT_EQ(e.kind(), VarnelError::Kind::Security) << what;
    }
    ::unsetenv("VARNEL_SECURITY");
}

const std::string kId = "identities/svc/";

INSTANTIATE_TEST_SUITE_P(
    Faults, Refusal,
    ::testing::Values(
        Fault{"no_identity", [](auto& ks, auto&) { fs::remove_all(ks + "/identities/svc"); },
              "identities/svc", "no identity for this participant name"},
        Fault{"missing_key", [](auto& ks, auto&) { fs::remove(ks + "/identities/svc/key.pem"); },
              kId + "key.pem", "No such file or directory"},
        Fault{"expired_identity", [](auto& ks, auto&) { reissue_expired(ks); }, kId + "cert.pem",
              "expired on "},
        Fault{"identity_of_another_ca",
              [](auto& ks, auto& other) {
                  // The copied certificate does not fit the key.pem left in place either, yet the
                  // expected error is the one about the CA.
                  fs::copy_file(other + "/identities/svc/cert.pem", ks + "/identities/svc/cert.pem",
                                fs::copy_options::overwrite_existing);
              },
              kId + "cert.pem", "not signed by this CA"},
        Fault{"key_of_another_certificate",
              [](auto& ks, auto& other) {
                  // Both keys are well formed; only the comparison with the certificate's public
                  // key can tell them apart.
                  fs::copy_file(other + "/identities/svc/key.pem", ks + "/identities/svc/key.pem",
                                fs::copy_options::overwrite_existing);
              },
              kId + "key.pem", "does not belong to"},
        Fault{"tampered_permissions",
              [](auto& ks, auto&) {
                  const std::string path = ks + "/identities/svc/permissions.p7s";
                  std::string text = varnel::pki::read_file(path);
                  // The signed file carries the permissions document as readable text, so the
                  // grant can be found and edited without touching the signature.
                  const size_t at = text.find("<topic>Telemetry</topic>");
                  ASSERT_NE(at, std::string::npos);
                  // 24 is the length of the text found: 7 for the opening tag, 9 for Telemetry and
                  // 8 for the closing tag. The edit widens the grant from one topic to all topics.
                  text.replace(at, 24, "<topic>*</topic>");
                  std::ofstream(path, std::ios::trunc) << text;
              },
              kId + "permissions.p7s", "changed after signing"},
        Fault{"permissions_of_another_ca",
              [](auto& ks, auto& other) {
                  // The signature itself is intact here and only the signer is wrong, which must
                  // give another reason than the edited file above.
                  fs::copy_file(other + "/identities/svc/permissions.p7s",
                                ks + "/identities/svc/permissions.p7s", fs::copy_options::overwrite_existing);
              },
              kId + "permissions.p7s", "not signed by this CA"},
        Fault{"governance_of_another_ca",
              [](auto& ks, auto& other) {
                  // The governance file lies at the top of the keystore and is shared by its
                  // identities, so the expected path has no kId in front.
                  fs::copy_file(other + "/governance.p7s", ks + "/governance.p7s",
                                fs::copy_options::overwrite_existing);
              },
              "governance.p7s", "not signed by this CA"},
        Fault{"not_a_certificate",
              [](auto& ks, auto&) { std::ofstream(ks + "/identity_ca.pem", std::ios::trunc) << "garbage\n"; },
              "identity_ca.pem", "not a PEM certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

// A secured participant counts each participant it refuses in its status: here one without DDS
// Security, refused on sight, and counted once.
TEST_F(Keystores, ASecuredParticipantCountsThePeersItRefuses) {
    ASSERT_EQ(keystore({"add", ks_, "svc"}).status, 0);
    const uint32_t domain = testsupport::test_domain();
    ASSERT_EQ(::setenv("VARNEL_SECURITY", ks_.c_str(), 1), 0);
    std::unique_ptr<Varnel> secured;
    try {
        secured = std::make_unique<Varnel>(domain, 3000, "svc", [](const std::string&) {});
    } catch (const VarnelError& e) {
        ADD_FAILURE() << e.what();
    }
    ::unsetenv("VARNEL_SECURITY");
    ASSERT_TRUE(secured);
    EXPECT_EQ(secured->participant_status().refused_participants, 0u);
    {
        Varnel open(domain, 3000, "open_peer", [](const std::string&) {});
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return secured->participant_status().refused_participants >= 1; }, 30s));
    }
    EXPECT_EQ(secured->participant_status().refused_participants, 1u);
}

// A default XML profile that names DDS Security properties itself wins over VARNEL_SECURITY,
// which here names no keystore at all.
TEST_F(Keystores, AnXmlProfileWithSecurityPropertiesWins) {
    ASSERT_EQ(keystore({"add", ks_, "xml_peer"}).status, 0);
    const Layout layout(ks_);
    const Identity id(layout, "xml_peer");
    auto property = [](const std::string& name, const std::string& value) {
        return "<property><name>" + name + "</name><value>" + value + "</value></property>";
    };
    const std::string auth = "dds.sec.auth.builtin.PKI-DH.",
                      access = "dds.sec.access.builtin.Access-Permissions.";
    std::ofstream(dir_ + "/secured.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<profiles xmlns=\"http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles\">"
           "<participant profile_name=\"secured\" "
           "is_default_profile=\"true\"><rtps><propertiesPolicy><properties>"
        << property("dds.sec.auth.plugin", "builtin.PKI-DH")
        << property(auth + "identity_ca", "file://" + layout.identity_ca())
        << property(auth + "identity_certificate", "file://" + id.cert())
        << property(auth + "private_key", "file://" + id.key())
        << property("dds.sec.access.plugin", "builtin.Access-Permissions")
        << property(access + "permissions_ca", "file://" + layout.permissions_ca())
        << property(access + "governance", "file://" + layout.governance())
        << property(access + "permissions", "file://" + id.permissions())
        << property("dds.sec.crypto.plugin", "builtin.AES-GCM-GMAC")
        << "</properties></propertiesPolicy></rtps></participant></profiles>\n";
    const std::string domain = std::to_string(testsupport::test_domain());
    const std::vector<std::string> args = {"-d", domain, "--name", "xml_peer", "--count", "1", "--wait", "0"};
    const std::string services = testsupport::bin_dir() + "/test-services";
    {
        // The control run: with the same arguments and the same missing keystore but no profile,
        // the program must fail. Without it, a success below could just mean that VARNEL_SECURITY
        // was ignored.
        Process without_profile(services, args, {{"VARNEL_SECURITY", dir_ + "/no-keystore"}});
        EXPECT_EQ(without_profile.wait_exit(60s), 1) << without_profile.output();
    }
    // The profile file is the only difference from the run above, so status 0 here is due to its
    // security properties.
    Process with_profile(services, args,
                         {{"VARNEL_SECURITY", dir_ + "/no-keystore"},
                          {"FASTRTPS_DEFAULT_PROFILES_FILE", dir_ + "/secured.xml"}});
    EXPECT_EQ(with_profile.wait_exit(60s), 0) << with_profile.output();
}

}  // namespace
