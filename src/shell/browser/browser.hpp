#pragma once
// The built-in browser as one part of the application state: the tab strip, the page-load
// rules of its web views, the downloads, and the desktop services they use.
#include <filesystem>

#include <boost/asio/any_io_executor.hpp>

#include "shell/browser/downloads.hpp"
#include "shell/browser/page_loads.hpp"
#include "shell/browser/tabs.hpp"

namespace velmora {

class BrowserEvents;
class Opener;
class Store;
class TabHost;

struct Browser {
    Browser(TabHost& host, Store& store, BrowserEvents& events, Opener& opener, asio::any_io_executor executor,
            std::filesystem::path download_folder)
        : host(host),
          store(store),
          events(events),
          opener(opener),
          tabs(host, store, events, std::move(executor)),
          loads(tabs, store),
          downloads(events, std::move(download_folder)) {}
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    TabHost& host;
    Store& store;
    BrowserEvents& events;
    Opener& opener;
    TabStrip tabs;
    PageLoads loads;
    Downloads downloads;
};

}  // namespace velmora
