#include "Folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keystore {

namespace {

constexpr mode_t kFolderMode = 0700;

[[noreturn]] void failed(const std::string& path, int error) {
    throw std::runtime_error(path + ": " + std::strerror(error));
}

// Makes the folder `path` if it is missing, its missing parents first, each mode 0700.
void make_folders(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            throw std::runtime_error(path + ": not a folder");
        }
        return;
    }
    if (errno != ENOENT) {
        failed(path, errno);
    }
    const size_t end = path.find_last_not_of('/');
    const size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
        make_folders(path.substr(0, slash));
    }
    if (::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        failed(path, errno);
    }
    // mkdir's mode passes through the umask; the folder is 0700 whatever it is.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        failed(path, errno);
    }
    const int rc = ::fchmod(fd, kFolderMode);
    const int e = errno;
    ::close(fd);
    if (rc != 0) {
        failed(path, e);
    }
}

std::string temporary_name(const std::string& name) {
    static std::random_device seed;
    static std::mt19937_64 draw(seed());
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(draw()));
    return "." + name + ".new-" + suffix;
}

void write_all(int fd, const std::string& text, const std::string& path) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failed(path, errno);
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

Folder Folder::open(const std::string& path, bool make) {
    if (make) {
        make_folders(path);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        failed(path, errno);
    }
    Folder folder(fd, path);
    if (make && ::fchmod(fd, kFolderMode) != 0) {
        failed(path, errno);
    }
    return folder;
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder::~Folder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Folder Folder::sub(const std::string& name) const {
    const std::string path = path_ + "/" + name;
    if (::mkdirat(fd_, name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        failed(path, errno);
    }
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            throw std::runtime_error(path + ": not a folder (a link or a file is in its place)");
        }
        failed(path, errno);
    }
    Folder folder(fd, path);
    if (::fchmod(fd, kFolderMode) != 0) {
        failed(path, errno);
    }
    return folder;
}

void Folder::write(const std::string& name, const std::string& text, mode_t mode, bool replace) const {
    const std::string path = path_ + "/" + name;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = temporary_name(name);
        fd = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt == 8)) {
            failed(path, errno);
        }
    }
    try {
        // The mode given to open passes through the umask; fchmod does not.
        if (::fchmod(fd, mode) != 0) {
            failed(path, errno);
        }
        write_all(fd, text, path);
        if (::fsync(fd) != 0) {
            failed(path, errno);
        }
        const int rc = ::close(fd);
        fd = -1;
        if (rc != 0) {
            failed(path, errno);
        }
        if (replace) {
            // rename replaces whatever is at `name`, a link itself rather than its target.
            if (::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) {
                failed(path, errno);
            }
        } else if (::renameat2(fd_, temporary.c_str(), fd_, name.c_str(), RENAME_NOREPLACE) != 0) {
            int e = errno;
            if (e == EINVAL || e == ENOSYS) {
                // A file system without RENAME_NOREPLACE: a hard link fails the same way on
                // anything that exists.
                e = ::linkat(fd_, temporary.c_str(), fd_, name.c_str(), 0) == 0 ? 0 : errno;
                ::unlinkat(fd_, temporary.c_str(), 0);
            }
            if (e == EEXIST) {
                throw std::runtime_error(path + ": exists already (--force replaces it)");
            }
            if (e != 0) {
                failed(path, e);
            }
        }
    } catch (...) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlinkat(fd_, temporary.c_str(), 0);
        throw;
    }
    if (::fsync(fd_) != 0) {  // the rename, too, survives a crash
        failed(path_, errno);
    }
}

}  // namespace keystore
