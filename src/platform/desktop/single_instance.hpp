#pragma once
// One running instance per desktop user: the first start listens on a per-user UNIX socket named
// after the application identifier; a later start connects, asks the first to come to the front
// and ends.
#include <functional>
#include <string>

namespace velmora {

enum class InstanceRole { primary, secondary };

class SingleInstance {
public:
    // The socket lives in XDG_RUNTIME_DIR (else the temporary folder, with the user id in its
    // name). `socket_path` overrides the place, for tests.
    explicit SingleInstance(std::string app_id, std::string socket_path = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // secondary: another instance runs and has been told to come to the front.
    // primary: this process is the instance; `on_second` runs on the GTK main context each time
    // another start hands over.
    InstanceRole acquire(std::function<void()> on_second);

    const std::string& socket_path() const { return path_; }

private:
    std::string path_;
    int listen_fd_ = -1;
    unsigned watch_ = 0;
    std::function<void()> on_second_;
};

}  // namespace velmora
