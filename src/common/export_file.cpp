#include "common/export_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"
#include "common/text.hpp"

namespace pelbux::files {
namespace {

// Our own code for "the name is there but is no regular file"; no errno has this value.
constexpr int kNotRegular = 250;
constexpr const char* kNotRegularText = "not a regular file";

// Opens name in dir_fd and writes data; 0, an errno value or kNotRegular. Only system calls that
// are safe in a child forked from a threaded process.
int open_and_write(int dir_fd, const char* name, const char* data, size_t size) {
    // No O_TRUNC: nothing is cut short before the descriptor proved to be a regular file.
    const int fd =
        ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = kNotRegular;
    } else if (::ftruncate(fd, 0) != 0) {
        err = errno;
    }
    size_t done = 0;
    while (err == 0 && done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

std::string error_text(int err) {
    return err == kNotRegular ? std::string(kNotRegularText) : text::os_error_text(err);
}

}  // namespace

Result<void, std::string> write_chosen_file(const std::string& path, std::string_view data) {
    const size_t cut = path.rfind('/');
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return unexpected(text::os_error_text(EISDIR));
    const int dir_fd = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return unexpected(text::os_error_text(errno));
    const int err = open_and_write(dir_fd, name.c_str(), data.data(), data.size());
    ::close(dir_fd);
    if (err != 0) return unexpected(error_text(err));
    return {};
}

}  // namespace pelbux::files
