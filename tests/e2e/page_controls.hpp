#pragma once
// The controls a trusted page's markup holds, for the tests that check each one does what its
// label says: a control in the markup that a test's table does not name fails it, so a dead
// button cannot land unnoticed.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace velmora::testing {

// Each control by its id; a link without one by its tag, class and address
// (`a.score[href="#general"]`), and any other control without an id by its tag.
inline std::set<std::string> controls_in(const std::filesystem::path& page) {
    std::ifstream in(page);
    std::stringstream text;
    text << in.rdbuf();
    const std::string html = text.str();
    std::set<std::string> found;
    const std::regex control(R"re(<(button|input|select|textarea|a)\b([^>]*)>)re");
    const std::regex id(R"re(\bid="([^"]+)")re");
    const std::regex href(R"re(\bhref="([^"]*)")re");
    const std::regex css_class(R"re(\bclass="([^" ]+))re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), control); it != std::sregex_iterator(); ++it) {
        const std::string tag = (*it)[1];
        const std::string attrs = (*it)[2];
        std::smatch m;
        if (std::regex_search(attrs, m, id)) {
            found.insert(m[1].str());
        } else if (tag == "a") {
            if (!std::regex_search(attrs, m, href)) continue;  // an anchor, not a link
            const std::string address = m[1].str();
            std::string name = "a";
            if (std::regex_search(attrs, m, css_class)) name += "." + m[1].str();
            found.insert(name + "[href=\"" + address + "\"]");
        } else {
            found.insert("<" + tag + " without an id>");
        }
    }
    return found;
}

// One row of a control table.
struct Control {
    std::string name;  // the id, or the link's name as controls_in gives it
    // What is done to it, as a page script; empty for a control another test drives.
    std::string act;
    // True once it did its thing; empty where the row after it checks the effect.
    std::string effect;
    // The test that drives it instead, where it needs a device or a service this one has not.
    const char* elsewhere = nullptr;
    // The settings window's section to show first.
    std::string section;
};

}  // namespace velmora::testing
