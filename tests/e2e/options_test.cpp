// The settings window in the real program, used the way a person uses it: the Behavior section
// the agent's notices send people to, the saved memory with its Delete buttons, the Report an
// issue section's diagnostics, the Providers and Connectors forms, and a table of every control
// in the window with what it must do. Pictures of each section at 1360 by 900 go to the artifact
// folder.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_controls.hpp"
#include "panel_program.hpp"
#include "source_root.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "sk-e2e-diagnostics-0123456789";

class OptionsWindow : public testing::PanelProgram {
protected:
    // The section shown after a change of the address, once its script has drawn it.
    void show(const std::string& section) {
        eval("options", "location.hash = '#" + section + "'; return true;");
        ASSERT_TRUE(wait_until("options", "return document.body.dataset.section === '" + section + "';"));
    }
    // Sets a control's value and sends the event a person's typing or choosing sends.
    void set(const std::string& id, const Json& value) {
        const Json r = eval("options", "const e = document.getElementById(" + dump_json(Json(id)) + ");"
                                       "if (!e) return false;"
                                       "if (e.type === 'checkbox') { e.checked = " + dump_json(value) + "; }"
                                       "else { e.value = " + dump_json(value) + "; }"
                                       "e.dispatchEvent(new Event(e.type === 'checkbox' || e.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));"
                                       "return true;");
        EXPECT_EQ(r, true) << id;
    }
    void click(const std::string& selector) {
        const Json r = eval("options", "const e = document.querySelector(" + dump_json(Json(selector)) +
                                           "); if (!e) return false; e.click(); return true;");
        EXPECT_EQ(r, true) << selector;
    }
    Json value_of(const std::string& id) {
        return eval("options", "const e = document.getElementById(" + dump_json(Json(id)) +
                                   "); return !e ? null : e.type === 'checkbox' ? e.checked : e.value;");
    }
    Json stored_settings() { return eval("options", "return (await chrome.storage.local.get('settings')).settings;"); }
    void store_settings(const std::string& script) {
        eval("sidebar", "const s = (await chrome.storage.local.get('settings')).settings || {};" + script +
                            "await chrome.storage.local.set({ settings: s }); return true;");
    }
};

TEST_F(OptionsWindow, BehaviorShowsEachSettingWithItsDefaultAndSavesOnlyWhatChanged) {
    ASSERT_NO_FATAL_FAILURE(start());
    // A member this page knows nothing of, a changed limit, and an approval mode whose text the
    // agent reads as "run without asking".
    store_settings("s.colour = 'teal'; s.maxSteps = 7; s.permissionMode = 'always';");
    ASSERT_NO_FATAL_FAILURE(open_options());
    // The agent's notices say "Settings → Behavior": the section is there by that name.
    EXPECT_EQ(text_of("options", "#sections a[href='#behavior']"), "Behavior");
    ASSERT_NO_FATAL_FAILURE(show("behavior"));
    ASSERT_TRUE(wait_until("options", "return document.getElementById('max-steps').value === '7';"));
    EXPECT_EQ(text_of("options", "#title"), "Behavior");

    struct Shown { const char* id; Json value; const char* hint_end; };
    for (const auto& [id, value, hint_end] : std::initializer_list<Shown>{
             {"max-steps", "7", "Default: 40."},
             {"stream", true, "Default: on."},
             {"vision", true, "Default: on."},
             {"task-budget", "2", "Default: €2."},
             {"long-task-auto", true, "Default: on."},
             {"long-task-rounds", "10", "Default: 10."},
             {"long-task-steps", "20", "Default: 20."},
             {"long-task-retries", "2", "Default: 2."},
             {"permission-mode", "auto", "Default: ask before each one."},
             {"os-automation", "ask", "Default: ask before each one."},
         }) {
        EXPECT_EQ(value_of(id), value) << id;
        const std::string hint = text_of("options", std::string("#") + id + "-hint");
        EXPECT_TRUE(hint.ends_with(hint_end)) << id << ": " << hint;
        EXPECT_GT(hint.size(), std::string(hint_end).size() + 20) << id << " has no explanation: " << hint;
    }
    // The system-control notices name "Settings → Behavior → System control".
    EXPECT_EQ(text_of("options", "#system-control legend"), "System control");
    ASSERT_NO_FATAL_FAILURE(snapshot_options("behavior"));

    // A limit the agent would not take is refused with a sentence, and nothing is written.
    set("max-steps", "0");
    click("#behavior-save");
    ASSERT_TRUE(wait_for_text("options", "#behavior-result", "Step limit must be a whole number from 1 to 120."));
    EXPECT_EQ(stored_settings()["maxSteps"], 7);

    set("max-steps", "12");
    set("task-budget", "0.50");
    set("stream", false);
    set("permission-mode", "ask");
    set("os-automation", "off");
    click("#behavior-save");
    ASSERT_TRUE(wait_for_text("options", "#behavior-result", "Saved."));
    const Json stored = stored_settings();
    EXPECT_EQ(stored["maxSteps"], 12);
    EXPECT_EQ(stored["taskBudgetEuro"], 0.5);
    EXPECT_EQ(stored["stream"], false);
    EXPECT_EQ(stored["permissionMode"], "ask");
    EXPECT_EQ(stored["osAutomation"], "off");
    EXPECT_EQ(stored["visionEnabled"], true);  // untouched members keep their values
    EXPECT_EQ(stored["longTaskMaxRounds"], 10);
    EXPECT_EQ(stored["colour"], "teal");

    // A change made elsewhere shows at once.
    store_settings("s.longTaskMaxRounds = 25;");
    ASSERT_TRUE(wait_until("options", "return document.getElementById('long-task-rounds').value === '25';"));

    // With system actions running unasked, the setup check's safety item leads here.
    set("os-automation", "auto");
    click("#behavior-save");
    ASSERT_TRUE(wait_for_text("options", "#behavior-result", "Saved."));
    ASSERT_NO_FATAL_FAILURE(show("general"));
    ASSERT_TRUE(wait_until("options", "return !!document.querySelector('.check[data-id=safety][data-state=warn] button');"));
    click(".check[data-id=safety] button");
    ASSERT_TRUE(wait_until("options", "return document.body.dataset.section === 'behavior';"));
}

TEST_F(OptionsWindow, MemoryListsTheSavedPagesAndNotesAndDeletesOneSave) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Json knowledge = Json::array({
        {{"id", "k_page0001"}, {"title", "The Rust book"}, {"url", "https://doc.rust.test/book/"},
         {"text", "Ownership is a set of rules that govern how a program manages memory."}, {"vec", nullptr},
         {"model", nullptr}, {"createdAt", 1700000000000}},
        {{"id", "k_page0002"}, {"title", "The Rust book"}, {"url", "https://doc.rust.test/book/"},
         {"text", "Borrowing lets code use a value without taking ownership."}, {"vec", nullptr},
         {"model", nullptr}, {"createdAt", 1700000000000}},
        {{"id", "k_note0001"}, {"title", "Shopping list"}, {"url", ""}, {"text", "Oat milk, lemons, coffee beans."},
         {"vec", nullptr}, {"model", nullptr}, {"createdAt", 1700000100000}},
    });
    eval("sidebar", "await chrome.storage.local.set({ knowledge: " + dump_json(knowledge) + " }); return true;");
    ASSERT_NO_FATAL_FAILURE(open_options());

    // The setup check's "Review memory" opens the list.
    ASSERT_TRUE(wait_until("options", "return !!document.querySelector('.check[data-id=memory] button');"));
    EXPECT_EQ(text_of("options", ".check[data-id=memory] button"), "Review memory");
    click(".check[data-id=memory] button");
    ASSERT_TRUE(wait_until("options", "return document.body.dataset.section === 'memory';"));
    ASSERT_TRUE(wait_until("options", "return document.querySelectorAll('#memory-list .memory-entry').length === 2;"));
    EXPECT_EQ(eval("options", "return [...document.querySelectorAll('#memory-list .memory-title')].map((e) => e.textContent);"),
              Json::array({"Shopping list", "The Rust book"}));
    const std::string meta = text_of("options", "#memory-list .memory-entry:last-child .memory-meta");
    EXPECT_TRUE(meta.starts_with("Page · 2 snippets · saved ")) << meta;
    EXPECT_EQ(text_of("options", "#memory-list .memory-entry:last-child .memory-preview"),
              "Ownership is a set of rules that govern how a program manages memory.");
    EXPECT_TRUE(text_of("options", "#rag-top-k-hint").ends_with("Default: 4."));
    ASSERT_NO_FATAL_FAILURE(snapshot_options("memory"));

    // The first click asks; only the second deletes, and only that save's snippets.
    click("#memory-list .memory-entry:last-child .memory-delete");
    EXPECT_EQ(text_of("options", "#memory-list .memory-entry:last-child .memory-delete"), "Delete for good");
    EXPECT_EQ(eval("options", "return (await chrome.storage.local.get('knowledge')).knowledge.length;"), 3);
    click("#memory-list .memory-entry:last-child .memory-delete");
    ASSERT_TRUE(wait_for_text("options", "#memory-status", "Deleted \"The Rust book\"."));
    ASSERT_TRUE(wait_until("options", "return document.querySelectorAll('#memory-list .memory-entry').length === 1;"));
    EXPECT_EQ(eval("options", "return (await chrome.storage.local.get('knowledge')).knowledge.map((k) => k.id);"),
              Json::array({"k_note0001"}));

    // What the agent saves meanwhile shows up in the open list.
    eval("sidebar", "const k = (await chrome.storage.local.get('knowledge')).knowledge;"
                    "k.push({ id: 'k_note0002', title: 'Later note', url: '', text: 'x', vec: null, model: null, createdAt: 1700000200000 });"
                    "await chrome.storage.local.set({ knowledge: k }); return true;");
    ASSERT_TRUE(wait_until("options", "return document.querySelectorAll('#memory-list .memory-entry').length === 2;"));

    // Memory switched off: the setup check says so.
    set("rag-enabled", false);
    click("#memory-save");
    ASSERT_TRUE(wait_for_text("options", "#memory-result", "Saved."));
    EXPECT_EQ(stored_settings()["ragEnabled"], false);
    ASSERT_TRUE(wait_until("options", "return document.querySelector('.check[data-id=memory]').dataset.state === 'info';"));
}

TEST_F(OptionsWindow, ReportCopiesTheDiagnosticsWithoutAStoredKey) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_options());
    ASSERT_NO_FATAL_FAILURE(show("providers"));
    set("provider", "openai");
    set("key-openai", kKey);
    click("#save");
    ASSERT_TRUE(wait_for_text("options", "#save-result", "Saved."));
    ASSERT_EQ(stored_settings()["keys"]["openai"], kKey);
    // A line that carries the key, as a library's error text might.
    const std::string leaked = std::string("request to https://api.test/v1/models?key=") + kKey + " failed for " + kKey;
    ASSERT_TRUE(program->request(Json{{"op", "log"}, {"component", "providers"}, {"text", leaked}}).has_value());

    // The tray's "Report an Issue…" brings the window to this section.
    ASSERT_TRUE(program->request(Json{{"op", "tray-menu"}, {"id", "report"}}).has_value());
    ASSERT_TRUE(wait_until("options", "return document.body.dataset.section === 'report';"));
    EXPECT_NE(text_of("options", "section[data-section=report]").find("What you expected to happen"), std::string::npos);
    click("#copy-diagnostics");
    ASSERT_TRUE(wait_for_text("options", "#diagnostics-result", "Copied. Paste it into your report."));
    const std::string shown = text_of("options", "#diagnostics");
    EXPECT_TRUE(shown.starts_with("AI Velmora 1.3.0 on Linux\n\nSetup check: 100/100, Ready to work\n")) << shown;
    EXPECT_NE(shown.find("\n- AI provider: OK. OpenAI is configured and ready.\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[providers] request to https://api.test/v1/models?key=[hidden] failed for [hidden]\n"),
              std::string::npos) << shown;
    EXPECT_EQ(shown.find(kKey), std::string::npos) << shown;

    ASSERT_NO_FATAL_FAILURE(snapshot_options("report"));
}

TEST_F(OptionsWindow, ProvidersAndConnectorsReadAsPlainSentences) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_options());
    ASSERT_TRUE(wait_until("options", "return document.querySelectorAll('#health-checks .check').length === 5;"));
    ASSERT_NO_FATAL_FAILURE(snapshot_options("general"));
    ASSERT_NO_FATAL_FAILURE(show("providers"));
    // No line naming the section's id, and no key for the cloud: it is reached by linking.
    EXPECT_EQ(eval("options", "return document.querySelector('main').innerText.includes('Section:');"), false);
    EXPECT_EQ(eval("options", "return !!document.getElementById('key-cloud');"), false);
    EXPECT_EQ(eval("options", "return [...document.querySelectorAll('.key-row label')].map((l) => l.textContent);"),
              Json::array({"API key", "API key", "Google client secret", "OpenAI", "Claude (Anthropic)", "Google Gemini"}));
    // The approval modes live in Behavior only.
    EXPECT_EQ(eval("options", "return !!document.querySelector('#provider-form select#os-automation, #provider-form select#permission-mode');"),
              false);
    ASSERT_NO_FATAL_FAILURE(snapshot_options("providers"));

    ASSERT_NO_FATAL_FAILURE(show("connectors"));
    click("#mcp-add");
    ASSERT_TRUE(wait_until("options", "return document.querySelectorAll('.mcp-server').length === 1;"));
    EXPECT_EQ(eval("options", "return [...document.querySelectorAll('.mcp-server .mcp-local .field > span')].map((s) => s.textContent);"),
              Json::array({"Program", "Arguments (one per line)", "Environment (NAME=value, one per line)"}));
    // The Enabled box keeps its own size, on the line of its label and just before it.
    const Json box = eval("options", R"(
        const box = document.querySelector('.mcp-server [data-key=enabled]').getBoundingClientRect();
        const label = document.querySelector('.mcp-server .check-row span').getBoundingClientRect();
        return { width: box.width, gap: label.left - box.right, rows: Math.abs((box.top + box.bottom) - (label.top + label.bottom)) / 2 };)");
    EXPECT_LT(box["width"].get<double>(), 30.0) << dump_json(box);
    EXPECT_GE(box["gap"].get<double>(), 0.0) << dump_json(box);
    EXPECT_LT(box["gap"].get<double>(), 16.0) << dump_json(box);
    EXPECT_LT(box["rows"].get<double>(), 4.0) << dump_json(box);
    ASSERT_NO_FATAL_FAILURE(snapshot_options("connectors"));
    ASSERT_NO_FATAL_FAILURE(snapshot_options("connectors-bridge", "#bridge-enabled"));
}

TEST_F(OptionsWindow, EveryControlInTheWindowDoesWhatItSays) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_options());
    using testing::Control;
    const auto click_on = [](const std::string& selector) {
        return "document.querySelector(" + dump_json(Json(selector)) + ").click();";
    };
    const auto type_into = [](const std::string& id, const std::string& value) {
        return "const e = document.getElementById('" + id + "'); e.value = " + dump_json(Json(value)) +
               "; e.dispatchEvent(new Event(e.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));";
    };
    const auto section_is = [](const std::string& name) {
        return "return document.body.dataset.section === '" + name + "';";
    };
    const std::string google_signed_in =
        "await chrome.storage.local.set({ googleAuth: { refresh: 'e2e-refresh' } });"
        "await new Promise((done) => { const t = setInterval(() => {"
        " if (!document.getElementById('google-sign-out').hidden) { clearInterval(t); done(); } }, 20); });";
    std::vector<Control> table = {
        {"a.score[href=\"#general\"]", "location.hash = '#report';" + click_on("a.score"), section_is("general"), nullptr,
         "report"},
        // The Google sign-in before a client id is entered: it says what is missing and opens nothing.
        {"google-sign-in", click_on("#google-sign-in"),
         "return document.getElementById('google-result').textContent === "
         "'Enter the Google OAuth client ID in Settings → Providers before signing in with Google.';",
         nullptr, "providers"},
        {"google-sign-out", google_signed_in + click_on("#google-sign-out"),
         "return document.getElementById('google-result').textContent === 'Signed out.'"
         " && !('googleAuth' in (await chrome.storage.local.get('googleAuth')));",
         nullptr, "providers"},
        {"provider", type_into("provider", "custom"),
         "return !document.querySelector('fieldset[data-for=custom]').hidden"
         " && document.querySelector('fieldset[data-for=local]').hidden"
         " && document.getElementById('model-label').textContent.endsWith('the custom endpoint');",
         nullptr, "providers"},
        {"model", type_into("model", "e2e-model"), "", nullptr, "providers"},
        {"custom-base-url", type_into("custom-base-url", "http://127.0.0.1:9/v1"), "", nullptr, "providers"},
        {"local-port", type_into("local-port", "8099"), "", nullptr, "providers"},
        {"openai-auth", type_into("openai-auth", "chatgpt"), "", nullptr, "providers"},
        {"gemini-auth", type_into("gemini-auth", "google"), "", nullptr, "providers"},
        {"google-client-id", type_into("google-client-id", "e2e.apps.googleusercontent.com"), "", nullptr, "providers"},
        {"google-project", type_into("google-project", "e2e-project"), "", nullptr, "providers"},
        {"save", click_on("#save"),
         "const s = (await chrome.storage.local.get('settings')).settings || {};"
         "return document.getElementById('save-result').textContent === 'Saved.' && s.provider === 'custom'"
         " && s.models.custom === 'e2e-model' && s.custom.baseUrl === 'http://127.0.0.1:9/v1' && s.local.port === 8099"
         " && s.openaiAuth === 'chatgpt' && s.geminiAuth === 'google'"
         " && s.googleClientId === 'e2e.apps.googleusercontent.com' && s.googleProject === 'e2e-project';",
         nullptr, "providers"},
        {"chatgpt-sign-in", "", "", "chatgpt_account_test.cpp (ChatGptAccount)"},
        {"chatgpt-sign-out", "", "", "chatgpt_account_test.cpp (ChatGptAccount)"},
        {"chatgpt-model", "", "", "chatgpt_account_test.cpp (ChatGptAccount); shown only when signed in"},
        {"mcp-add", click_on("#mcp-add"), "return document.querySelectorAll('.mcp-server').length === 1;", nullptr,
         "connectors"},
        {"mcp-save", "", "", "mcp_test.cpp (McpProgram), with a real server to start"},
        // Nothing listens on the port: the bridge, once on, says so.
        {"bridge-port",
         "const e = document.getElementById('bridge-port'); e.value = '9'; e.dispatchEvent(new Event('change', { bubbles: true }));",
         "const s = (await chrome.storage.local.get('settings')).settings || {}; return s.bridgePort === 9;", nullptr,
         "connectors"},
        {"bridge-enabled", click_on("#bridge-enabled"),
         "const s = (await chrome.storage.local.get('settings')).settings || {};"
         "return s.bridgeEnabled === true && document.getElementById('bridge-enabled').checked"
         " && document.getElementById('bridge-status').textContent ==="
         " 'No bridge program of yours answers on port 9 yet. Trying again every few seconds.';",
         nullptr, "connectors"},
        {"remote-control", click_on("#remote-control"),
         "const s = (await chrome.storage.local.get('settings')).settings || {};"
         "return s.remoteControl === 'on' && document.getElementById('remote-control').checked;",
         nullptr, "account"},
        {"cloud-link", "", "", "cloud_link_test.cpp (CloudLink), against a fake cloud"},
        {"cloud-approve", "", "", "cloud_link_test.cpp (CloudLink), shown with a link code"},
        {"copy-diagnostics", "", "", "ReportCopiesTheDiagnosticsWithoutAStoredKey, above"},
        {"models-refresh", "", "", "local_models_test.cpp (LocalModels), against a fake cloud"},
        {"share-pick", "", "", "sharing_test.cpp (Sharing), with the folder chooser answered"},
        {"share-path", type_into("share-path", "/nowhere-on-this-computer"), "", nullptr, "sharing"},
        {"share-path-add", click_on("#share-path-add"),
         "return document.getElementById('sharing-error').textContent === "
         "'That folder could not be found on this computer.';",
         nullptr, "sharing"},
    };
    for (const char* name :
         {"general", "providers", "behavior", "memory", "models", "connectors", "sharing", "account", "report"})
        table.push_back({std::string("a[href=\"#") + name + "\"]", click_on(std::string("#sections a[href='#") + name + "']"),
                         section_is(name), nullptr, name == std::string("general") ? "report" : "general"});

    std::set<std::string> named;
    for (const Control& c : table) named.insert(c.name);
    for (const std::string& name :
         testing::controls_in(std::filesystem::path(VELMORA_SOURCE_ROOT) / "app" / "options.html"))
        EXPECT_TRUE(named.count(name)) << name << " is in the settings window but not in this table: say what it must do";

    for (const Control& c : table) {
        SCOPED_TRACE(c.name);
        if (c.elsewhere) continue;
        ASSERT_NO_FATAL_FAILURE(show(c.section));
        EXPECT_EQ(eval("options", c.act + " return true;"), true);
        if (!c.effect.empty()) EXPECT_TRUE(wait_until("options", c.effect, 10s));
    }

    // The buttons the page makes: a stored key's Replace opens its field, Clear removes it at
    // the next save, and a setup check's button goes to the section that fixes it.
    ASSERT_NO_FATAL_FAILURE(show("providers"));
    set("key-custom", kKey);
    click("#save");
    ASSERT_TRUE(wait_until("options", "return document.getElementById('key-custom-state').textContent === '•••• set';"));
    click(".key-row[data-key=custom] .replace");
    EXPECT_EQ(eval("options", "return !document.getElementById('key-custom').disabled;"), true);
    click(".key-row[data-key=custom] .clear");
    EXPECT_EQ(text_of("options", "#key-custom-state"), "Cleared when you save.");
    click("#save");
    EXPECT_TRUE(wait_until("options", "const s = (await chrome.storage.local.get('settings')).settings || {};"
                                      "return !(s.custom && s.custom.apiKey) && document.getElementById('key-custom-state')"
                                      ".textContent === 'Not set';"));
    ASSERT_NO_FATAL_FAILURE(show("general"));
    ASSERT_TRUE(wait_until("options", "return !!document.querySelector('#health-checks .check button');"));
    click("#health-checks .check button");
    EXPECT_TRUE(wait_until("options", "return document.body.dataset.section !== 'general';"));

    ASSERT_NO_FATAL_FAILURE(show("account"));
    ASSERT_NO_FATAL_FAILURE(snapshot_options("account"));
}

}  // namespace
}  // namespace velmora
