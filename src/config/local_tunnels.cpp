/*
 * Keeps the user's tunnel list as one stored value that is read, changed and written back whole.
 * Add, update and remove each pass a callback to changeList, which loads the list, runs the
 * callback and stores the result in the same transaction. A callback that returns an error rolls
 * the transaction back, so the stored list stays as it was.
 */
#include "config/local_tunnels.hpp"

#include "config/store.hpp"
#include "config/tunnel.hpp"
#include "core/log.hpp"

namespace tavro::config {
namespace {

using List = std::vector<SimpleTunnel>;

List readList(Txn& tx) {
    auto l = tx.Get<List>(kLocalTunnelsKey);
    return l ? std::move(*l) : List{};
}

// Runs a read-modify-write of the list. Errors the change itself reports are returned as they
// are; a failure to open or write the store becomes "failed to save local tunnels: ...".
Result<> changeList(const std::function<Result<>(List&)>& change) {
    std::optional<Error> own;
    auto r = Update([&](Txn& tx) -> Result<> {
        // Update can run this callback again after rebuilding a damaged store, so an error from
        // the first run must not outlive it.
        own.reset();
        List list = readList(tx);
        if (auto c = change(list); !c) {
            own = c.error();
            return c;
        }
        return tx.Put(kLocalTunnelsKey, list);
    });
    if (r) return {};
    if (own) return std::unexpected(*own);
    return failWrap("failed to save local tunnels", r.error());
}

}  // namespace

std::vector<SimpleTunnel> GetLocalTunnels() {
    auto l = DataGet<List>(kLocalTunnelsKey);
    if (!l) {
        log::Debug("[LocalTunnels] 获取本地隧道列表失败: {}", l.error());
        return {};
    }
    return std::move(*l);
}

Result<SimpleTunnel> AddLocalTunnel(const std::string& name, const std::string& url) {
    // The URL is checked before the store is opened, with an empty ID because a real one is
    // generated only once the URL parses.
    SimpleTunnel probe{"", name, url};
    if (auto p = ParseSimpleTunnel(probe); !p) return failWrap("invalid tunnel URL", p.error());
    SimpleTunnel added{GenerateSimpleTunnelID(), name, url};
    auto r = changeList([&](List& list) -> Result<> {
        // Checking inside the transaction keeps two parallel adds of the same URL from both
        // passing.
        for (const auto& t : list) {
            if (t.URL == url) return failf("tunnel with same URL already exists: {}", t.Name);
        }
        list.push_back(added);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    log::Info("[LocalTunnels] 添加本地隧道: {} ({})", added.Name, added.ID);
    return added;
}

Result<SimpleTunnel> UpdateLocalTunnel(const std::string& id,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::string>& url) {
    SimpleTunnel updated;
    auto r = changeList([&](List& list) -> Result<> {
        // The list size stands for "not found", as no valid index can equal it.
        size_t at = list.size();
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].ID == id) {
                at = i;
                break;
            }
        }
        if (at == list.size()) return failf("tunnel not found: {}", id);
        // Edits go to a copy, which replaces the list entry only after the URL checks pass.
        SimpleTunnel entry = list[at];
        if (name && !name->empty()) entry.Name = *name;
        if (url && !url->empty()) {
            if (auto p = ParseSimpleTunnel(SimpleTunnel{id, entry.Name, *url}); !p) {
                return failWrap("invalid tunnel URL", p.error());
            }
            for (size_t i = 0; i < list.size(); ++i) {
                // Skipping the entry itself lets a caller send its current URL again, for example
                // when changing only the name.
                if (i != at && list[i].URL == *url) {
                    return failf("tunnel with same URL already exists: {}", list[i].Name);
                }
            }
            entry.URL = *url;
        }
        list[at] = entry;
        updated = entry;
        return {};
    });
    if (!r) return std::unexpected(r.error());
    log::Info("[LocalTunnels] 更新本地隧道: {} ({})", updated.Name, id);
    return updated;
}

Result<> RemoveLocalTunnel(const std::string& id) {
    List removed;
    auto r = changeList([&](List& list) -> Result<> {
        // A repeated run of the callback must start empty, or tunnels from the first run would
        // count as removed.
        removed.clear();
        List kept;
        for (auto& t : list) {
            (t.ID == id ? removed : kept).push_back(std::move(t));
        }
        // The entries have already been moved out of list here, which is harmless because an error
        // return means list is not written.
        if (removed.empty()) return failf("tunnel not found: {}", id);
        list = std::move(kept);
        return {};
    });
    if (!r) return r;
    for (const auto& t : removed) log::Info("[LocalTunnels] 删除本地隧道: {} ({})", t.Name, t.ID);
    return {};
}

}  // namespace tavro::config
