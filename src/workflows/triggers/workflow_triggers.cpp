#include "workflows/triggers/workflow_triggers.hpp"

namespace velmora {

Task<void> ProgramWorkflowTriggers::register_schedule_triggers(std::shared_ptr<Brain> brain) {
    velmora::register_schedule_triggers(std::move(brain), schedule_tasks, services_, timings_);
    co_return;
}

Task<void> ProgramWorkflowTriggers::register_webhook_triggers(std::shared_ptr<Brain> brain) {
    velmora::register_webhook_triggers(std::move(brain), webhook_server, services_, limits_);
    co_return;
}

void ProgramWorkflowTriggers::stop_all() {
    abort_schedule_tasks(schedule_tasks);
    stop_webhook_server(webhook_server);
}

}  // namespace velmora
