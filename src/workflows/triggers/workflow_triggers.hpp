#pragma once
// The brain's WorkflowTriggers: the schedule tasks and the webhook server it keeps in line with
// the stored graphs and the settings, called by the brain's start-up and its store watcher.
#include <memory>

#include "brain/services.hpp"
#include "workflows/triggers/schedule_triggers.hpp"
#include "workflows/triggers/webhook_server.hpp"

namespace velmora {

struct GraphRunServices;

class ProgramWorkflowTriggers : public WorkflowTriggers {
public:
    // `services` outlives the brain.
    explicit ProgramWorkflowTriggers(const GraphRunServices& services, ScheduleTimings timings = {},
                                     WebhookLimits limits = {})
        : services_(services), timings_(std::move(timings)), limits_(limits) {}

    Task<void> register_schedule_triggers(std::shared_ptr<Brain> brain) override;
    Task<void> register_webhook_triggers(std::shared_ptr<Brain> brain) override;

    // Aborts every schedule task and closes the server.
    void stop_all();

    ScheduleTasks schedule_tasks;
    WebhookServerSlot webhook_server;

private:
    const GraphRunServices& services_;
    const ScheduleTimings timings_;
    const WebhookLimits limits_;
};

}  // namespace velmora
