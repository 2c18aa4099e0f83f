#include "shell/store/write_failure.hpp"

#include <cerrno>

namespace velmora {

std::string write_failure_reason(int error) {
    switch (error) {
        case ENOSPC: return "the disk is full";
        case EDQUOT: return "your disk quota is used up";
        case EFBIG: return "the file has grown too large for the disk";
        case EACCES:
        case EPERM: return "permission denied";
        case EROFS: return "the disk is read-only";
        case EIO: return "the disk reported an error";
        case ENOENT:
        case ENOTDIR: return "the data folder is missing";
        case EISDIR: return "a folder is in the place of the file";
        case EMFILE:
        case ENFILE: return "too many files are open";
        case ENOMEM: return "the computer is out of memory";
        case ENAMETOOLONG: return "the data folder's path is too long";
        default: return "the disk refused the write";
    }
}

}  // namespace velmora
