#include "file_wait_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace orvane {
namespace {

constexpr const char* kQueueFolder = "/tmp/orvane-file-queues";
// Bytes [0, 8) hold the next number; number n is locked at kFirstNumberByte + n.
constexpr off_t kCounterBytes = 8;
constexpr off_t kFirstNumberByte = 4096;

// Open-file-description locks belong to one descriptor, not to the process,
// so threads of one process queue like processes do, and closing this file
// never touches a lock held through another descriptor.
bool set_lock(int fd, short type, off_t start, off_t length, bool wait) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Whether a descriptor other than fd holds a lock within the range; a range
// of length 0 runs to the end of any file. Unknown counts as not held.
bool locked_by_others(int fd, off_t start, off_t length) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) {
        return false;
    }
    return lock.l_type != F_UNLCK;
}

}  // namespace

FileWaitQueue::FileWaitQueue(const std::string& database_path) {
    struct stat info;
    if (::stat(database_path.c_str(), &info) != 0) {
        return;
    }
    char name[64];
    std::snprintf(name, sizeof name, "/%x-%x-%llx", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    queue_path_ = std::string(kQueueFolder) + name;
    open_queue_file(false);
}

FileWaitQueue::~FileWaitQueue() {
    if (fd_ < 0) {
        return;
    }
    // The last one out removes the queue's file: a lock over all of it is
    // granted only when no other descriptor holds a number or the counter.
    // One that opened the file just before keeps a queue of its own for a
    // round, which leaves the writers racing as they would without one.
    if (number_ >= 0 && set_lock(fd_, F_WRLCK, 0, 0, false)) {
        ::unlink(queue_path_.c_str());
    }
    ::close(fd_);  // drops this waiter's number
}

bool FileWaitQueue::open_queue_file(bool create) {
    if (fd_ >= 0) {
        return true;
    }
    if (queue_path_.empty()) {
        return false;
    }
    if (create && ::mkdir(kQueueFolder, 0777) == 0) {
        // Writers run as different users may share a database file.
        ::chmod(kQueueFolder, 01777);
    }
    fd_ = ::open(queue_path_.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd_ >= 0 && create) {
        ::fchmod(fd_, 0666);  // fails harmlessly on a file of another user's
    }
    return fd_ >= 0;
}

bool FileWaitQueue::others_waiting() const {
    return fd_ >= 0 && locked_by_others(fd_, kFirstNumberByte, 0);
}

void FileWaitQueue::join() {
    if (number_ >= 0 || !open_queue_file(true)) {
        return;
    }
    if (!set_lock(fd_, F_WRLCK, 0, kCounterBytes, true)) {
        return;
    }
    std::int64_t next = 0;
    if (::pread(fd_, &next, sizeof next, 0) != static_cast<ssize_t>(sizeof next) || next < 0) {
        next = 0;
    }
    const std::int64_t after = next + 1;
    // The number is locked before the counter is let go, so a later number
    // always finds this one held.
    if (::pwrite(fd_, &after, sizeof after, 0) == static_cast<ssize_t>(sizeof after) &&
        set_lock(fd_, F_WRLCK, kFirstNumberByte + static_cast<off_t>(next), 1, false)) {
        number_ = next;
    }
    set_lock(fd_, F_UNLCK, 0, kCounterBytes, false);
}

bool FileWaitQueue::my_turn() const {
    if (number_ <= 0 || fd_ < 0) {
        return true;
    }
    return !locked_by_others(fd_, kFirstNumberByte, static_cast<off_t>(number_));
}

}  // namespace orvane
