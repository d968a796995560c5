/*
 * Tests TreeCheck::check against small trees built in a private temporary folder: the cases expect
 * a refusal for any file, folder or link on the path that another account could own, write or
 * replace, and a message that starts with the offending path. TrustedBase makes that folder and
 * removes it again. The fixture skips every case when the folder itself fails the check. Each case
 * builds its own subtree under the one shared folder, runs the check, and compares the named path,
 * the reason text and the error number. Cases that hand files to another account run only as root.
 */
#include "supervisor/TreeCheck.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace corvantis {
namespace {

namespace fs = std::filesystem;

// An account that is neither root nor, in the usual run, the test's own; refusals are expected to
// name it as "uid 65534".
constexpr uid_t kNobody = 65534;

// A folder inside the build folder, whose folders above are the build's own. Removed with its contents.
class TrustedBase {
public:
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700; if it fails,
    // m_path stays empty, which SetUp asserts against.
    explicit TrustedBase(const fs::path& parent = CORVANTIS_BUILD_DIR)
    {
        std::string tmpl = (parent / "tree-check.XXXXXX").string();
        if (::mkdtemp(tmpl.data()))
            m_path = tmpl;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TrustedBase()
    {
        std::error_code ec;
        if (!m_path.empty())
            fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A failed ASSERT here returns only from this helper, so the calling case goes on; the failure is
// still recorded. Parent folders get the umask's default mode, which is why several cases chmod
// them afterwards.
void makeFile(const fs::path& path, mode_t mode)
{
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the file exists before
    // chmod.
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void makeFolder(const fs::path& path, mode_t mode)
{
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class TreeCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp also skips the test body.
        ASSERT_FALSE(m_base.path().empty()) << "mkdtemp in " << CORVANTIS_BUILD_DIR;
        // The build folder itself must pass, or every case below would fail for the wrong reason.
        Status base = TreeCheck::check(m_base.path(), ::geteuid());
        if (!base.ok())
            GTEST_SKIP() << "the build folder is not a trusted place: " << base.message();
    }
    const fs::path& base() const { return m_base.path(); }

private:
    TrustedBase m_base;
};

TEST_F(TreeCheckTest, RefusesWhatOthersCouldHaveChangedAndNamesIt)
{
    struct Case {
        const char* name;
        bool needsRoot;
        // Builds the tree under `base`; returns the path to check.
        std::function<fs::path(const fs::path& base)> build;
        // Empty: the check passes. Else the path (relative to base) the refusal names, and the reason's text.
        const char* offender;
        const char* reason;
        // Cases that leave this out trust the account running the test.
        uid_t trustedUid = ::geteuid();
    };
    const Case cases[] = {
        { "clean tree", false,
            [](const fs::path& b) {
                // Explicit modes are used instead of the umask's, so a umask such as 002 can't
                // make the folders group-writable by accident.
                makeFolder(b / "clean/libexec", 0755);
                makeFile(b / "clean/libexec/tool", 0755);
                return b / "clean/libexec/tool";
            },
            "", "" },
        { "group-writable folder", false,
            [](const fs::path& b) {
                // Only libexec is opened to the group, so the refusal must name it and not the
                // file below.
                makeFolder(b / "gw/libexec", 0775);
                makeFile(b / "gw/libexec/tool", 0755);
                return b / "gw/libexec/tool";
            },
            "gw/libexec", "is writable by its group" },
        { "other-writable file", false,
            [](const fs::path& b) {
                // Mode 0757 gives others write access to the file only; its parent keeps the
                // umask's default mode.
                makeFile(b / "ow/tool", 0757);
                return b / "ow/tool";
            },
            "ow/tool", "is writable by others" },
        { "folder open to everyone without the sticky bit", false,
            [](const fs::path& b) {
                // The chown to root is unchecked, so without root it fails and the folder stays
                // the runner's; either way 0777 without the sticky bit is refused.
                makeFolder(b / "everyone", 0777);
                makeFile(b / "everyone/tool", 0755);
                ::chown((b / "everyone").c_str(), 0, 0);
                return b / "everyone/tool";
            },
            "everyone", "is writable by others" },
        { "group-writable folder without the sticky bit", false,
            [](const fs::path& b) {
                makeFolder(b / "group", 0775);
                makeFile(b / "group/tool", 0755);
                ::chown((b / "group").c_str(), 0, 0);
                return b / "group/tool";
            },
            "group", "is writable by its group" },
        // Nobody but root may rename or replace root's entries in a sticky folder of root's (as /tmp).
        { "root's sticky folder open to everyone", true,
            [](const fs::path& b) {
                // As root every entry here is root's, so the sticky bit is expected to make the
                // world-writable folder acceptable.
                makeFolder(b / "sticky", 01777);
                makeFolder(b / "sticky/tree", 0755);
                makeFile(b / "sticky/tree/tool", 0755);
                return b / "sticky/tree/tool";
            },
            "", "" },
        { "root's sticky folder open to its group", true,
            [](const fs::path& b) {
                makeFolder(b / "sticky-group", 01775);
                makeFile(b / "sticky-group/tool", 0755);
                return b / "sticky-group/tool";
            },
            "", "" },
        // The owner of a sticky folder may still replace every entry in it.
        { "another account's sticky folder", true,
            [](const fs::path& b) {
                makeFolder(b / "sticky-nobody", 01777);
                makeFile(b / "sticky-nobody/tool", 0755);
                EXPECT_EQ(::chown((b / "sticky-nobody").c_str(), kNobody, kNobody), 0);
                return b / "sticky-nobody/tool";
            },
            "sticky-nobody", "is owned by uid 65534" },
        { "the trusted account's sticky folder", true,
            [](const fs::path& b) {
                // The folder belongs to the trusted uid, yet the case still expects "writable by
                // others": only root's sticky folders are accepted.
                makeFolder(b / "sticky-trusted", 01777);
                makeFile(b / "sticky-trusted/tool", 0755);
                EXPECT_EQ(::chown((b / "sticky-trusted").c_str(), kNobody, kNobody), 0);
                return b / "sticky-trusted/tool";
            },
            "sticky-trusted", "is writable by others", kNobody },
        // The sticky bit of a file means nothing.
        { "sticky file open to everyone", true,
            [](const fs::path& b) {
                // The chmod below pins the parent to 0755, so the file's own bits are what gets
                // refused.
                makeFile(b / "sticky-file/tool", 01757);
                ::chmod((b / "sticky-file").c_str(), 0755);
                return b / "sticky-file/tool";
            },
            "sticky-file/tool", "is writable by others" },
        { "symlink through a sticky folder to another account's file", true,
            [](const fs::path& b) {
                makeFolder(b / "shared", 01777);
                makeFile(b / "shared/tool", 0755);
                EXPECT_EQ(::chown((b / "shared/tool").c_str(), kNobody, kNobody), 0);
                makeFolder(b / "via", 0755);
                // The link target resolves from the link's folder, to base/shared/tool, and the
                // refusal is expected to name that resolved file, not the link.
                fs::create_symlink("../shared/tool", b / "via/tool");
                return b / "via/tool";
            },
            "shared/tool", "is owned by uid 65534" },
        { "another account's symlink in a sticky folder", true,
            [](const fs::path& b) {
                makeFolder(b / "shared2", 01777);
                // real3 is pinned to 0755 below, so only the link's owner can cause the refusal.
                makeFile(b / "real3/tool", 0755);
                ::chmod((b / "real3").c_str(), 0755);
                fs::create_symlink("../real3/tool", b / "shared2/tool");
                // lchown changes the owner of the link itself, not of the file it points to.
                EXPECT_EQ(::lchown((b / "shared2/tool").c_str(), kNobody, kNobody), 0);
                return b / "shared2/tool";
            },
            "shared2/tool", "is owned by uid 65534" },
        { "symlink into a writable folder", false,
            [](const fs::path& b) {
                makeFolder(b / "open", 0777);
                makeFile(b / "open/tool", 0755);
                makeFolder(b / "links", 0755);
                fs::create_symlink("../open/tool", b / "links/tool");
                return b / "links/tool";
            },
            "open", "is writable by others" },
        { "folder symlink into a writable folder", false,
            [](const fs::path& b) {
                // Only open2 is then made 0777, so the refusal must name the folder reached
                // through the link, not libexec or the link.
                makeFolder(b / "open2/libexec", 0755);
                ::chmod((b / "open2").c_str(), 0777);
                makeFile(b / "open2/libexec/tool", 0755);
                fs::create_symlink("open2/libexec", b / "libexec-link");
                return b / "libexec-link/tool";
            },
            "open2", "is writable by others" },
        { "symlink into a clean folder", false,
            [](const fs::path& b) {
                // The parent's mode is pinned to 0755 below, so that a link owned by root to a
                // clean file passes.
                makeFile(b / "real/tool", 0755);
                ::chmod((b / "real").c_str(), 0755);
                fs::create_symlink("real/tool", b / "tool-link");
                return b / "tool-link";
            },
            "", "" },
        { "missing file", false, [](const fs::path& b) { return b / "missing/tool"; }, "missing",
            "No such file or directory" },
        { "file owned by another uid", true,
            [](const fs::path& b) {
                makeFile(b / "foreign/tool", 0755);
                ::chmod((b / "foreign").c_str(), 0755);
                EXPECT_EQ(::chown((b / "foreign/tool").c_str(), kNobody, kNobody), 0);
                return b / "foreign/tool";
            },
            "foreign/tool", "is owned by uid 65534" },
        { "folder owned by another uid", true,
            [](const fs::path& b) {
                makeFile(b / "foreign-dir/tool", 0755);
                ::chmod((b / "foreign-dir").c_str(), 0755);
                EXPECT_EQ(::chown((b / "foreign-dir").c_str(), kNobody, kNobody), 0);
                return b / "foreign-dir/tool";
            },
            "foreign-dir", "is owned by uid 65534" },
        { "link owned by another uid into a clean folder", true,
            [](const fs::path& b) {
                makeFile(b / "real2/tool", 0755);
                ::chmod((b / "real2").c_str(), 0755);
                fs::create_symlink("real2/tool", b / "foreign-link");
                EXPECT_EQ(::lchown((b / "foreign-link").c_str(), kNobody, kNobody), 0);
                return b / "foreign-link";
            },
            "foreign-link", "is owned by uid 65534" },
        { "file owned by the trusted uid", true,
            [](const fs::path& b) {
                // The file belongs to nobody but the check trusts that uid, so it must pass.
                makeFile(b / "own/tool", 0755);
                ::chmod((b / "own").c_str(), 0755);
                EXPECT_EQ(::chown((b / "own/tool").c_str(), kNobody, kNobody), 0);
                return b / "own/tool";
            },
            "", "", kNobody },
    };
    for (const Case& c : cases) {
        // Adds the case name to every failure reported inside this iteration.
        SCOPED_TRACE(c.name);
        // continue rather than GTEST_SKIP, so the remaining cases still run without root.
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipping \"%s\": needs root to give files away\n", c.name);
            continue;
        }
        // All cases build under the same base, which is removed only when the test ends, so each
        // case uses its own folder names.
        const fs::path target = c.build(base());
        Status st = TreeCheck::check(target, c.trustedUid);
        if (std::string(c.offender).empty()) {
            EXPECT_TRUE(st.ok()) << st.message();
            continue;
        }
        ASSERT_FALSE(st.ok());
        const std::string named = (base() / c.offender).string();
        // rfind(x, 0) == 0 tests for a prefix. The space or colon after the path keeps a longer
        // path from matching: "gw/libexec" must not pass for ".../gw/libexec/tool is ...".
        EXPECT_TRUE(st.message().rfind(named + " ", 0) == 0 || st.message().rfind(named + ":", 0) == 0) << st.message();
        EXPECT_NE(st.message().find(c.reason), std::string::npos) << st.message();
        // A missing path must give ENOENT; every other refusal gives EPERM.
        EXPECT_EQ(st.errnum(), st.message().find("No such file") == std::string::npos ? EPERM : ENOENT);
    }
}

// A developer's clone may be anywhere, /tmp included: root's sticky temporary folder holds root's tree safely.
TEST(TreeCheckPlainTest, AcceptsRootsTreeInTheSystemsTemporaryFolder)
{
    struct stat tmp { };
    // lstat does not follow /tmp if it is a link, so the owner and sticky bit are those of /tmp
    // itself.
    ASSERT_EQ(::lstat("/tmp", &tmp), 0);
    if (::geteuid() != 0 || tmp.st_uid != 0 || !(tmp.st_mode & S_ISVTX))
        GTEST_SKIP() << "needs root, and /tmp as root's sticky folder";
    // The folder is created under /tmp with mode 0700 and is owned by root.
    TrustedBase folder("/tmp");
    ASSERT_FALSE(folder.path().empty());
    // libexec is pinned to 0755 below, so only /tmp's own mode and owner are under test.
    makeFile(folder.path() / "libexec/tool", 0755);
    ::chmod((folder.path() / "libexec").c_str(), 0755);
    Status st = TreeCheck::check(folder.path() / "libexec/tool", ::geteuid());
    EXPECT_TRUE(st.ok()) << st.message();
}

} // namespace
} // namespace corvantis
