#include "formats/memory_mapping/image_file_replacement.hpp"

#include <gtest/gtest.h>

#include <nurvel/nurvel.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "formats/file_test_support.hpp"
#include "support/access_acl.hpp"
#include "support/replacement_ways.hpp"

namespace nurvel {
namespace {

constexpr uid_t collaborator = 4252;

// Whether a child become the collaborator can open the path for reading
// and writing: 1 yes, 0 no, 2 the child could not become that user.
int collaborator_opens(std::string const& path) {
    pid_t const child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(collaborator, collaborator, collaborator) != 0 ||
            ::setresuid(collaborator, collaborator, collaborator) != 0)
            ::_exit(2);
        int const descriptor = ::open(path.c_str(), O_RDWR);
        ::_exit(descriptor >= 0 ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 2;
    return WEXITSTATUS(status);
}

// As the named file is given the old file's ACL, the user the folder lets
// in tries to open it by its hidden name, found in the folder.
class watching_file_system : public testing::way_file_system {
public:
    explicit watching_file_system(std::string folder) : way_file_system(testing::named_way), folder_(std::move(folder)) {}
    // 1 where the user opened it, 0 where refused, -1 where never tried.
    int opened_before_acl = -1;
    int set_access_acl(int descriptor, void const* value, std::size_t size) noexcept override {
        for (auto const& entry : std::filesystem::directory_iterator(folder_))
            if (entry.path().filename().string().ends_with(".partial"))
                opened_before_acl = collaborator_opens(entry.path().string());
        return way_file_system::set_access_acl(descriptor, value, size);
    }

private:
    std::string folder_;
};

class replacement_exposure_test : public file_test::temporary_folder_test {};

TEST_F(replacement_exposure_test, a_user_the_folder_lets_in_can_not_open_a_named_file_the_old_acl_kept_from_them) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act another user";
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    std::string const folder = path_of("shared");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // The folder gives its collaborator read and write on every new file.
    std::vector<char> const inherited = testing::make_acl({{testing::acl_entry::owner, 7},
                                                          {testing::acl_entry::user, 6, collaborator},
                                                          {testing::acl_entry::owning_group, 5},
                                                          {testing::acl_entry::mask, 7},
                                                          {testing::acl_entry::other, 5}});
    if (!testing::set_acl(folder, testing::default_acl_attribute, inherited))
        GTEST_SKIP() << "the file system keeps no ACLs here";
    // The old file gives another user and the group read and write, the
    // collaborator nothing.
    std::vector<char> const old_acl = testing::make_acl({{testing::acl_entry::owner, 6},
                                                        {testing::acl_entry::user, 6, 4253},
                                                        {testing::acl_entry::owning_group, 6},
                                                        {testing::acl_entry::mask, 6},
                                                        {testing::acl_entry::other, 0}});
    std::string const path = folder + "/image.mrc";
    file_test::write_file(path, std::vector<unsigned char>{1});
    ASSERT_TRUE(testing::set_acl(path, testing::access_acl_attribute, old_acl));
    ASSERT_EQ(collaborator_opens(path), 0);

    watching_file_system calls(folder);
    {
        image_file_replacement replacement(path, nullptr, calls);
        replacement.put_in_place();
    }
    ASSERT_NE(calls.opened_before_acl, 2) << "the child could not become another user";
    ASSERT_NE(calls.opened_before_acl, -1) << "the ACL was never set on a named file";
    EXPECT_EQ(calls.opened_before_acl, 0) << "another user opened the new file before it had the old file's ACL";
    EXPECT_EQ(testing::get_acl(path, testing::access_acl_attribute), old_acl);
    EXPECT_EQ(collaborator_opens(path), 0);
}


// A file at the path may go, or be replaced by another writer, while the
// new one is written: the new file still takes the bits the old one had
// when it was made, as a named one does. Only the writer's own user can
// have moved it in a folder of the writer's own; in one that others may
// change, an unnamed file whose old one has gone by the time it is put in
// place is its owner's alone.
TEST_F(replacement_exposure_test, a_new_file_keeps_the_old_files_bits_when_the_old_one_goes_during_the_write) {
    struct case_t {
        char const* name;
        void (*act)(std::string const& path, std::string const& other);
    };
    case_t const cases[] = {
        {"removed", [](std::string const& path, std::string const&) { std::filesystem::remove(path); }},
        {"renamed aside",
         [](std::string const& path, std::string const&) { std::filesystem::rename(path, path + ".bak"); }},
        {"replaced by another file",
         [](std::string const& path, std::string const& other) { std::filesystem::rename(other, path); }},
    };
    struct folder_t {
        char const* name;
        mode_t mode;
        mode_t unnamed_file_mode;
    };
    folder_t const folders[] = {{"the writer's own folder", 0755, 0644}, {"a folder its group may change", 0775, 0600}};
    std::string const path = path_of("image.mrc");
    std::string const other = path_of("other.mrc");
    for (folder_t const& folder : folders) {
        ASSERT_EQ(::chmod(folder_.c_str(), folder.mode), 0);
        for (case_t const& c : cases) {
            for (testing::replacement_way const& way : {testing::unnamed_way, testing::named_way}) {
                SCOPED_TRACE(std::string(folder.name) + ", " + c.name + ", " + way.name);
                file_test::write_file(path, std::vector<unsigned char>{1});
                ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
                file_test::write_file(other, std::vector<unsigned char>{2});
                ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
                testing::way_file_system calls(way);
                bool unnamed;
                {
                    image_file_replacement replacement(path, nullptr, calls);
                    unnamed = replacement.is_unnamed();
                    c.act(path, other);
                    replacement.put_in_place();
                }
                struct stat status {};
                ASSERT_EQ(::stat(path.c_str(), &status), 0);
                EXPECT_EQ(status.st_mode & 07777, unnamed ? folder.unnamed_file_mode : 0644u);
                std::filesystem::remove(path);
                std::filesystem::remove(path + ".bak");
                std::filesystem::remove(other);
            }
        }
    }
}

// The same as a user meets it: a writer opened over a file, the file moved
// aside while the writer writes, and the flush, of each builtin format.
TEST_F(replacement_exposure_test, a_file_written_while_the_old_one_is_moved_aside_takes_the_old_files_bits) {
    for (char const* const extension : {".mrc", ".tif"}) {
        SCOPED_TRACE(extension);
        std::string const path = path_of(std::string("image") + extension);
        write_stack(file_test::make_float_stack({2, 8, 8}, 1), path, *image_file_write_format_selector::get_shared(),
                    numerical_type::float32, image_metadata());
        // Not the bits a new file gets.
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        std::vector<std::uint64_t> const extents{2, 8, 8};
        image_descriptor const descriptor(extents, 2, numerical_type::float32);
        std::shared_ptr<image_writer> const writer =
            image_file_write_format_selector::get_shared()->open(path, descriptor, image_metadata());
        image_transfer_plan plan(image_transfer_shape(extents, 3, 3));
        plan.add(std::vector<std::uint64_t>{0, 0, 0}, std::vector<std::uint64_t>{0, 0, 0});
        writer->write(const_array_ref(file_test::make_float_stack(extents, 2)), plan);
        std::filesystem::rename(path, path + ".bak");
        writer->flush();
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }
}

}  // namespace
}  // namespace nurvel
