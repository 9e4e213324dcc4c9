#include "database_file_create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>

namespace orvane {
namespace {

bool names_a_file(const std::string& path) {
    return !path.empty() && path.rfind(":memory:", 0) != 0 && path.find("://") == std::string::npos;
}

bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Removes the temporary file and whatever DuckDB left beside it.
class TemporaryName {
public:
    explicit TemporaryName(const std::string& path) {
        std::random_device random;
        name_ = path + ".creating-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName() {
        ::unlink(name_.c_str());
        ::unlink((name_ + ".wal").c_str());
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

bool write_whole(const std::string& name, const std::string& bytes) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // On disk before it gets its real name, as DuckDB's own creation is.
    const bool synced = ::fdatasync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

bool read_whole(const std::string& name, std::string& bytes) {
    std::ifstream in(name, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.good() || in.eof();
}

}  // namespace

void create_database_file_if_missing(
    const std::string& path,
    const std::function<std::shared_ptr<duckdb::DuckDB>(const std::string&)>& open) {
    if (!names_a_file(path) || exists(path)) {
        return;
    }
    // An empty database is the same bytes wherever it lies: DuckDB makes the
    // first one, later files are copies, which costs a write, not a creation.
    static std::mutex image_mutex;
    static std::string image;
    TemporaryName temporary(path);
    {
        std::lock_guard<std::mutex> lock(image_mutex);
        if (image.empty()) {
            try {
                open(temporary.name()).reset();  // closed: the file is whole on disk
            } catch (const std::exception&) {
                return;  // the open of `path` itself will say what is wrong
            }
            std::string bytes;
            if (read_whole(temporary.name(), bytes)) {
                image = std::move(bytes);
            }
        } else if (!write_whole(temporary.name(), image)) {
            return;
        }
    }
    // link() never replaces: whoever links first made the file, the others
    // open theirs.
    (void)::link(temporary.name().c_str(), path.c_str());
}

}  // namespace orvane
