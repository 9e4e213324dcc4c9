// Folders and files that only this process's user controls. Other local users
// share folders such as /tmp with us: a name there may already be theirs, a
// link to anywhere, or a file they keep open. So every open here refuses to
// follow a link at the last step and is then checked through its descriptor
// (kind, owner, who may write) before anything is read or written; a name
// that fails is left alone. Plain C++ and POSIX: no Python, no DuckDB.
#pragma once

#include <string>

namespace orvane {

// An open descriptor, closed with its owner; -1 when there is none.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

// The folder that holds this process's temporary folders: $TMPDIR when it
// names an absolute path (so that a run, a test suite say, can keep its own),
// /tmp otherwise. Other users may share it, as they share /tmp.
std::string temp_folder();

// The folder at `path` (made 0700 first when `create` is set and it is
// missing), if it is a real folder owned by this user that nobody else may
// write; an invalid descriptor otherwise.
Descriptor open_own_folder(const std::string& path, bool create);

// A new folder of a random name in temp_folder() that only this user may enter
// (mkdtemp), checked like open_own_folder; `path` receives its name. An
// invalid descriptor, and nothing left behind, when that fails.
Descriptor make_private_folder(std::string& path);

// `name` inside a folder opened by the calls above, opened with `flags`
// (O_NOFOLLOW and O_CLOEXEC added; created 0600 under O_CREAT), if it is a
// regular file owned by this user, with one link, that nobody else may write;
// an invalid descriptor otherwise (a file that fails is closed untouched).
Descriptor open_own_file(int folder, const std::string& name, int flags);

// Whether the open file still has this name in the folder: it was neither
// removed nor replaced since it was opened.
bool still_named(int folder, const std::string& name, int fd);

}  // namespace orvane
