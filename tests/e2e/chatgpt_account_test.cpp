// OpenAI through a ChatGPT account in the real program: the options page signs in through the
// sign-in window against a fake issuer on 127.0.0.1 (the authorisation page redirects at once,
// the token endpoint checks the PKCE verifier), the sign-in lands in the keychain, the model
// picker lists the account's models, and a chat in the side panel streams its answer from a
// fake responses endpoint after the token that was about to expire is renewed once; signing out
// removes the sign-in.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/panel_program.hpp"
#include "providers/provider_sign_in.hpp"
#include "shell/store/secret_vault.hpp"
#include "shell/store/store_file.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::CapturedRequest;
using testing::FakeProvider;
using testing::FakeReply;
using namespace testing;  // the panel programs' helpers

std::string jwt(const std::string& claims) { return "eyJhbGciOiJub25lIn0." + base64url_encode(claims) + ".sig"; }

std::string form_field(const std::string& body, std::string_view name) {
    return url_query_param("?" + body, name).value_or("");
}

// The issuer: authorisation answers 302 to the redirect; the token endpoint gives the first
// tokens only for the verifier of the challenge it was shown, and renews them on the JSON grant.
struct FakeChatGptIssuer {
    FakeProvider server;
    std::mutex mutex;
    std::string challenge;
    std::atomic<int> exchanges{0};
    std::atomic<int> refreshes{0};

    FakeChatGptIssuer() {
        server.respond([this](const CapturedRequest& r) { return answer(r); });
    }

    FakeReply answer(const CapturedRequest& r) {
        std::lock_guard lock(mutex);
        if (r.method == "GET" && r.target.starts_with("/oauth/authorize?")) {
            challenge = url_query_param(r.target, "code_challenge").value_or("");
            FakeReply redirect;
            redirect.status = 302;
            redirect.headers = {{"Location", url_query_param(r.target, "redirect_uri").value_or("") +
                                                 "?code=code-e2e&state=" +
                                                 percent_encode_all(url_query_param(r.target, "state").value_or(""))}};
            return redirect;
        }
        if (r.method == "POST" && r.target == "/oauth/token") {
            if (const Json grant = r.json(); grant.is_object()) {
                if (grant.value("grant_type", "") != "refresh_token" || grant.value("refresh_token", "") != "ref-e2e")
                    return FakeReply::json(401, {{"error", "invalid_grant"}});
                ++refreshes;
                return FakeReply::json(200, {{"access_token", "acc-renewed"}, {"expires_in", 3600}});
            }
            if (form_field(r.body, "code") != "code-e2e" ||
                pkce_challenge(form_field(r.body, "code_verifier")) != challenge)
                return FakeReply::json(400, {{"error", "invalid_grant"}});
            ++exchanges;
            return FakeReply::json(200, {{"access_token", "acc-first"},
                                         {"refresh_token", "ref-e2e"},
                                         {"expires_in", 3600},
                                         {"id_token", jwt(R"({"chatgpt_account_id": "acct-e2e"})")}});
        }
        return FakeReply::json(404, {{"error", "not_found"}});
    }
};

std::string event(const Json& payload) { return "data: " + dump_json(payload) + "\n\n"; }

FakeReply responses_answer() {
    return FakeReply::sse({event({{"type", "response.created"}}),
                           event({{"type", "response.output_text.delta"}, {"delta", "Hello from "}}),
                           event({{"type", "response.output_text.delta"}, {"delta", "ChatGPT."}}),
                           event({{"type", "response.completed"}})});
}

class ChatGptAccount : public PanelProgram {
protected:
    FakeChatGptIssuer issuer;

    void SetUp() override {
        PanelProgram::SetUp();
        fake.respond([](const CapturedRequest& r) {
            if (r.method == "GET" && r.target == "/backend-api/codex/models?client_version=1.3.0")
                return FakeReply::json(200, {{"models", Json::array({{{"slug", "gpt-5.1-codex"},
                                                                       {"display_name", "GPT-5.1 Codex"}},
                                                                      {{"slug", "hidden"}, {"visibility", "hide"}},
                                                                      {{"slug", "gpt-5.1-codex-mini"},
                                                                       {"display_name", "Mini"}}})}});
            if (r.method == "POST" && r.target == "/backend-api/codex/responses") return responses_answer();
            return FakeReply::json(404, {{"error", "not_found"}});
        });
        program_env["VELMORA_TEST_CHATGPT_BACKEND"] = fake.url();
        program_env["VELMORA_TEST_CHATGPT_SIGN_IN"] = issuer.server.url();
    }

    std::vector<CapturedRequest> responses_requests() const {
        std::vector<CapturedRequest> out;
        for (const auto& r : fake.requests())
            if (r.target == "/backend-api/codex/responses") out.push_back(r);
        return out;
    }
};

TEST_F(ChatGptAccount, SignInFromTheOptionsPageThenTheSidePanelChatsThroughTheAccount) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_options());
    eval("options", "location.hash = '#providers'; return true;");
    eval("options", R"(
        const set = (id, value, event) => {
          const e = document.getElementById(id);
          e.value = value;
          e.dispatchEvent(new Event(event, { bubbles: true }));
        };
        set('provider', 'openai', 'change');
        set('openai-auth', 'chatgpt', 'change');
        document.getElementById('save').click();
        return true;)");
    ASSERT_TRUE(wait_for_text("options", "#save-result", "Saved."));
    EXPECT_EQ(text_of("options", "#chatgpt-state"), "Not signed in");

    eval("options", "document.getElementById('chatgpt-sign-in').click(); return true;");
    ASSERT_TRUE(wait_for_text("options", "#chatgpt-result", "Signed in."));
    ASSERT_TRUE(wait_for_text("options", "#chatgpt-state", "Signed in"));
    EXPECT_EQ(issuer.exchanges.load(), 1);
    // The account's listed models, in their order, under the recommended default.
    ASSERT_TRUE(wait_until("options", "return document.querySelectorAll('#chatgpt-model option').length === 3;"));
    EXPECT_EQ(eval("options", "return [...document.querySelectorAll('#chatgpt-model option')].map((o) => o.value);"),
              Json::array({"", "gpt-5.1-codex", "gpt-5.1-codex-mini"}));
    EXPECT_FALSE(eval("options", "return document.getElementById('chatgpt-model-row').hidden;").get<bool>());
    auto shot = program->request(
        Json{{"op", "snapshot"}, {"label", "options"}, {"path", (artifact_dir() / "options-chatgpt.png").string()}});
    EXPECT_TRUE(shot.has_value()) << shot.error();

    // The sign-in is in the keychain; the store file holds only its marker.
    const auto file = program->data_dir() / kStoreFileName;
    Json saved;
    for (int i = 0; i < 200; ++i) {
        auto parsed = parse_json(read_text_file(file));
        if (parsed && parsed->contains("chatgptAuth")) {
            saved = *parsed;
            break;
        }
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(saved.value("chatgptAuth", Json()), std::string(kVaultMarker));
    EXPECT_EQ(read_text_file(file).find("acc-first"), std::string::npos);
    EXPECT_EQ(read_text_file(file).find("ref-e2e"), std::string::npos);

    // Time passes: the access token has half a minute left, less than the margin.
    eval("sidebar", "const a = (await chrome.storage.local.get('chatgptAuth')).chatgptAuth;"
                    "a.expires = Date.now() + 30000; await chrome.storage.local.set({ chatgptAuth: a }); return true;");
    send("Say hello through my account");
    ASSERT_TRUE(wait_for_text("sidebar", "#messages .msg.assistant", "Hello from ChatGPT."));
    EXPECT_EQ(issuer.refreshes.load(), 1);

    const auto sent = responses_requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-renewed");
    EXPECT_EQ(sent[0].header("chatgpt-account-id"), "acct-e2e");
    const Json body = sent[0].json();
    EXPECT_EQ(body["model"], "gpt-5.1-codex");
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["input"].back()["content"][0]["text"], "Say hello through my account");
    // Every later call of the program (the conversation's title) uses the renewed token as it is.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(issuer.refreshes.load(), 1);
    snapshot_sidebar("chatgpt-chat.png");

    // Signing out removes the sign-in; the next chat says how to sign in again.
    eval("options", "document.getElementById('chatgpt-sign-out').click(); return true;");
    ASSERT_TRUE(wait_for_text("options", "#chatgpt-state", "Not signed in"));
    EXPECT_TRUE(eval("sidebar", "return (await chrome.storage.local.get('chatgptAuth')).chatgptAuth === undefined;")
                    .get<bool>());
}

}  // namespace
}  // namespace velmora
