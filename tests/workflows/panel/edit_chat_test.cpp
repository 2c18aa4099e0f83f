// The workflow editor's chat: the graph as the agent is shown it, the preamble, and the turn it
// starts (or the answer it gives instead).
#include <string>

#include <gtest/gtest.h>

#include "brain/brain.hpp"
#include "support/brain_fixture.hpp"
#include "workflows/panel/edit_chat.hpp"

namespace velmora {
namespace {

Json parse(const std::string& text) { return parse_json(text).value(); }

// An untitled node with null params, a pinned node with options, an edge without fromPort, and
// members the agent is not shown (edge ids, toPort, pinned data, times, lastRun).
const char* kGraph = R"({"id":"g1","name":"Digest","description":null,"createdAt":1,"lastRun":{"status":"ok"},
  "nodes":[{"id":"t","type":"trigger.manual","params":null,"x":80,"y":-90},
           {"id":"p","type":"ai.prompt","title":"Summarise","params":{"prompt":"{{input.text}}"},"x":80,"y":40,
            "continueOnError":1,"onError":"errorPort","retry":{"attempts":2},"disabled":false,"pinData":{"text":"secret"}},
           {"type":"note","pinData":null}],
  "edges":[{"id":"e1","from":"t","to":"p","toPort":"in"},{"from":"p","fromPort":"error","to":"t"}]})";

const char* kPreamble = R"(WORKFLOW EDITING SESSION
The user is editing a visual workflow on the Workflows tab and is chatting from inside its editor. Apply their requested changes to THIS workflow (do not create a separate one).
To change it, call save_workflow_graph with id "g1" and the desired name so it upserts this workflow in place, including when the user asks to rename it. save_workflow_graph REPLACES the graph, so always pass the FULL desired node and edge list, preserving stable ids, x/y placement, continueOnError, and every existing node the user did not ask to change.
After editing, reply in one or two short sentences describing what you changed. If the user only asks a question about the workflow, answer it without calling save_workflow_graph.
Current workflow definition:
```json
{
  "id": "g1",
  "name": "Digest",
  "description": "",
  "nodes": [
    {
      "id": "t",
      "type": "trigger.manual",
      "title": "",
      "params": {},
      "x": 80,
      "y": -90,
      "continueOnError": false
    },
    {
      "id": "p",
      "type": "ai.prompt",
      "title": "Summarise",
      "params": {
        "prompt": "{{input.text}}"
      },
      "x": 80,
      "y": 40,
      "continueOnError": true,
      "onError": "errorPort",
      "retry": {
        "attempts": 2
      },
      "disabled": false,
      "pinned": true
    },
    {
      "type": "note",
      "title": "",
      "params": {},
      "continueOnError": false
    }
  ],
  "edges": [
    {
      "from": "t",
      "fromPort": "out",
      "to": "p"
    },
    {
      "from": "p",
      "fromPort": "error",
      "to": "t"
    }
  ]
}
```)";

TEST(EditChat, ThePreambleShowsTheGraphInItsCompactForm) {
    EXPECT_EQ(workflow_edit_preamble(parse(kGraph)), kPreamble);
}

TEST(EditChat, AGraphWithoutIdOrListsStillGivesAPreamble) {
    const Json compact = compact_graph(parse(R"({"name":"Bare","nodes":{},"edges":"x"})"));
    EXPECT_EQ(dump_json(compact), R"({"name":"Bare","description":"","nodes":[],"edges":[]})");
    EXPECT_NE(workflow_edit_preamble(Json::object()).find("with id \"undefined\" and"), std::string::npos);
}

class EditTurn : public testing::BrainFixture {};

TEST_F(EditTurn, AGraphThatIsGoneGivesOnlyTheErrorEvent) {
    for (const char* graphs : {R"([{"id":"other","name":"Other","nodes":[]}])", R"([{"id":7,"name":"Numbered"}])",
                               R"({"id":"7"})"}) {
        mirror->clear();
        write_local({{"workflowGraphs", parse(graphs)}});
        workflow_edit_turn(brain, "Add a step", "7");
        EXPECT_EQ(dump_json(Json(mirror->events())), R"([{"type":"error","error":"That workflow no longer exists."}])")
            << graphs;
        EXPECT_FALSE(agent_is_busy(*brain));
    }
}

TEST_F(EditTurn, AMessageABusyBrainCannotTakeIsAnsweredWithTheBusyNotice) {
    write_local({{"workflowGraphs", Json::array({parse(kGraph)})}});
    ASSERT_TRUE(try_begin_busy(*brain));
    workflow_edit_turn(brain, "Add a step", "g1");
    EXPECT_EQ(dump_json(Json(mirror->events())), R"([{"type":"info","text":"Busy — finishing the current task first."}])");
    end_run(*brain);
}

}  // namespace
}  // namespace velmora
