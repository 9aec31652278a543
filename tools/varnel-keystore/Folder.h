// A folder of the keystore, held open, and the files written into it: never through a link
// planted in it, with modes that do not depend on the umask.
#pragma once

#include <string>

#include <sys/types.h>

namespace keystore {

class Folder {
public:
    // `path` as the user gives it (a link there is the user's own choice). With `make`, any
    // missing parent is made, mode 0700, and the folder itself is made or set to 0700: it
    // is to hold a keystore.
    // Throws std::runtime_error naming the folder and the reason.
    static Folder open(const std::string& path, bool make);

    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&&) = delete;
    Folder(const Folder&) = delete;
    ~Folder();

    // The folder `name` in this one, made if missing, and mode 0700 either way: these are
    // the keystore's own folders. A link or a file in its place is refused.
    Folder sub(const std::string& name) const;

    // `text` as the file `name`, mode exactly `mode`: written in full to a new file of this
    // folder (O_EXCL), then renamed into place, so that a link at `name` is replaced, never
    // written through, and a reader never sees half a key. Without `replace`, anything at
    // `name` (a dangling link included) is refused: "exists already (--force replaces it)".
    void write(const std::string& name, const std::string& text, mode_t mode, bool replace) const;

    const std::string& path() const { return path_; }

private:
    Folder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

}  // namespace keystore
