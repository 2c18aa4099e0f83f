// Makes one model call with the settings in a JSON file and prints the reply as JSON.
//
//   provider-probe SETTINGS.json [PROMPT] [--system TEXT]
//
// The file holds a "settings" value as the options page stores it (provider, keys, models,
// custom, local, ...); missing members take their defaults. A failed call prints its message on
// standard error and exits with 1. The cloud provider needs a signed-in program and is refused.
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/async/runtime.hpp"
#include "platform/net/http_client.hpp"
#include "providers/call_model.hpp"
#include "settings/settings.hpp"

namespace {

using namespace velmora;

struct Args {
    std::string settings_path;
    std::string prompt = "Say hello in one short sentence.";
    std::string system;
};

bool parse_args(int argc, char** argv, Args& out) {
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--system" && i + 1 < argc) {
            out.system = argv[++i];
        } else if (a == "-h" || a == "--help") {
            return false;
        } else if (positional == 0) {
            out.settings_path = a;
            ++positional;
        } else if (positional == 1) {
            out.prompt = a;
            ++positional;
        } else {
            return false;
        }
    }
    return positional >= 1;
}

Task<ProviderResult<ModelReply>> probe(const ProviderContext* ctx, Json settings, std::string prompt,
                                       std::string system) {
    ModelRequest request{*ctx, std::move(settings), Json::array({{{"role", "user"}, {"text", std::move(prompt)}}}),
                         Json::array(), std::move(system), nullptr};
    co_return co_await call_model(request);
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parse_args(argc, argv, args)) {
        std::cerr << "usage: provider-probe SETTINGS.json [PROMPT] [--system TEXT]\n";
        return 2;
    }
    std::ifstream in(args.settings_path, std::ios::binary);
    if (!in) {
        std::cerr << "Could not open " << args.settings_path << ".\n";
        return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto stored = parse_json(text.str());
    if (!stored) {
        std::cerr << "The settings file is not valid JSON: " << stored.error() << "\n";
        return 2;
    }
    auto client = HttpClient::create();
    if (!client) {
        std::cerr << client.error() << "\n";
        return 1;
    }

    Runtime rt(2, 1);
    ProviderContext ctx(*client);
    std::promise<ProviderResult<ModelReply>> done;
    auto result = done.get_future();
    asio::co_spawn(rt.executor(), probe(&ctx, resolve_settings(*stored), args.prompt, args.system),
                   [&done](std::exception_ptr e, ProviderResult<ModelReply> r) {
                       if (e) r = provider_fail("The call failed unexpectedly.");
                       done.set_value(std::move(r));
                   });
    auto reply = result.get();
    rt.shutdown();
    if (!reply) {
        std::cerr << failure_text(reply.error()) << "\n";
        return 1;
    }
    std::cout << dump_json(model_reply_json(*reply), 2) << "\n";
    return 0;
}
