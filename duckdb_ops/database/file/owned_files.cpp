#include "owned_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace orvane {
namespace {

int open_retrying(int folder, const char* name, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::openat(folder, name, flags, mode);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

bool writable_by_others(const struct stat& info) {
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool own_folder(int fd) {
    struct stat info;
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           !writable_by_others(info);
}

}  // namespace

Descriptor::~Descriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

int Descriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::string temp_folder() {
    const char* given = std::getenv("TMPDIR");
    if (given == nullptr || given[0] != '/') {
        return "/tmp";
    }
    std::string folder = given;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

Descriptor open_own_folder(const std::string& path, bool create) {
    if (create) {
        (void)::mkdir(path.c_str(), 0700);  // an existing one is checked below
    }
    Descriptor folder(
        open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!folder.valid() || !own_folder(folder.get())) {
        return Descriptor();
    }
    return folder;
}

Descriptor make_private_folder(std::string& path) {
    std::string pattern = temp_folder() + "/orvane-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        return Descriptor();
    }
    path.assign(name.data());
    Descriptor folder = open_own_folder(path, false);
    if (!folder.valid()) {
        (void)::rmdir(path.c_str());
    }
    return folder;
}

Descriptor open_own_file(int folder, const std::string& name, int flags) {
    // Non-blocking: a FIFO or a device put under the name must not hold us up
    // before the check sees what it is.
    Descriptor file(open_retrying(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                                  S_IRUSR | S_IWUSR));
    struct stat info;
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid() || info.st_nlink != 1 || writable_by_others(info)) {
        return Descriptor();
    }
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        return Descriptor();
    }
    return file;
}

bool still_named(int folder, const std::string& name, int fd) {
    struct stat named;
    struct stat open;
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace orvane
