// A first-come, first-served queue of the writers waiting for one database
// file, across processes and threads. DuckDB refuses a locked file at once
// and every waiter tries again on its own, so without a queue whoever retries
// first wins, and a writer that checkpoints back to back can keep the file
// from one that has waited for seconds.
//
// The queue lives in a small file of its own under /tmp/orvane-file-queues,
// named after the database file's device and inode, never next to the
// database. A waiter takes the next number from a counter in it and holds an
// open-file-description lock on the byte of that number until its database
// is closed; its turn comes when no lower number is still locked. The kernel
// drops the locks of a process that dies, so a crashed waiter holds no one
// up; the last waiter out removes the file. Plain C++ and POSIX: no Python, no DuckDB. Every failure of the queue's
// own calls makes it step aside: the writers then race as they would without.
#pragma once

#include <string>

namespace orvane {

class FileWaitQueue {
public:
    // The queue of the file at database_path; nothing is created yet.
    explicit FileWaitQueue(const std::string& database_path);
    ~FileWaitQueue();
    FileWaitQueue(const FileWaitQueue&) = delete;
    FileWaitQueue& operator=(const FileWaitQueue&) = delete;

    // Whether anyone else holds a number: a newcomer then queues behind them
    // rather than trying the file first.
    bool others_waiting() const;

    // Takes the next number; a second call does nothing.
    void join();

    // True once no lower number is held (and always when not joined or when
    // the queue stepped aside).
    bool my_turn() const;

private:
    bool open_queue_file(bool create);

    std::string queue_path_;
    int fd_ = -1;
    long long number_ = -1;
};

}  // namespace orvane
