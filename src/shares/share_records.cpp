#include "shares/share_records.hpp"

#include <algorithm>

namespace velmora {

bool grant_matches(const ShareGrant& grant, const std::string& consumer, const std::string& share,
                   std::chrono::steady_clock::time_point now) {
    return grant.consumer == consumer && grant.share == share && now < grant.expiry;
}

void grant_record(Locked<ShareGrantList>& grants, const ShareSession& session, std::chrono::steady_clock::time_point now) {
    grants.with([&](ShareGrantList& list) {
        std::erase_if(list, [&](const ShareGrant& g) {
            return (g.consumer == session.consumer && g.share == session.share) || !(now < g.expiry);
        });
        list.push_back(ShareGrant{session.consumer, now + kShareGrantLife, session.share});
    });
}

void grant_touch(Locked<ShareGrantList>& grants, const ShareSession& session, std::chrono::steady_clock::time_point now) {
    grants.with([&](ShareGrantList& list) {
        for (auto& g : list)
            if (g.consumer == session.consumer && g.share == session.share) g.expiry = now + kShareGrantLife;
    });
}

ShareSessionList collect_share_sessions(const Locked<ShareSessionList>& list,
                                        const std::function<bool(const ShareSession&)>& filter) {
    return list.with([&](const ShareSessionList& sessions) {
        ShareSessionList out;
        for (const auto& s : sessions)
            if (filter(*s)) out.push_back(s);
        return out;
    });
}

ShareSessionList remove_share_session(Locked<ShareSessionList>& list, const std::string& share,
                                      const std::string& consumer) {
    return list.with([&](ShareSessionList& sessions) {
        ShareSessionList taken;
        std::erase_if(sessions, [&](const std::shared_ptr<ShareSession>& s) {
            if (s->share != share || s->consumer != consumer) return false;
            taken.push_back(s);
            return true;
        });
        return taken;
    });
}

}  // namespace velmora
