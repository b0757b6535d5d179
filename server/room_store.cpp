/*
 * Saves rooms to two SQL tables and reads them back for RoomBook::restore. rooms holds one row per
 * room, and room_members holds one row per member keyed by room and joining position.
 * RoomStore::write rewrites the given room ids inside one transaction and deletes the rows of
 * rooms that saved no longer finds. RoomJournal::flush takes the ids the book reports as changed
 * and keeps them in pending_ until a write succeeds. It switches to rewriting every room when too
 * many pile up, and waits RETRY after a StoreError.
 */
#include "server/room_store.h"

#include <map>

namespace orvane::server {

using Statement = Database::Statement;

RoomStore::RoomStore(Database& db) : db_(db) {
  db_.exec(
      "CREATE TABLE IF NOT EXISTS rooms ("
      " id TEXT PRIMARY KEY,"
      " code TEXT NOT NULL,"
      " community TEXT NOT NULL,"
      " key TEXT NOT NULL,"
      " owner TEXT NOT NULL)");
  db_.exec(
      "CREATE TABLE IF NOT EXISTS room_members ("
      " room_id TEXT NOT NULL,"
      " position INTEGER NOT NULL,"
      " uid TEXT NOT NULL,"
      " host INTEGER NOT NULL,"
      " PRIMARY KEY (room_id, position))");
}

std::vector<SavedRoom> RoomStore::load() {
  std::map<std::string, SavedRoom> rooms;
  Statement select_rooms(db_, "SELECT id, code, community, key, owner FROM rooms");
  while (select_rooms.step()) {
    SavedRoom room{select_rooms.text(0), select_rooms.text(1), select_rooms.text(2),
                   select_rooms.text(3), select_rooms.text(4), {}};
    rooms.emplace(room.id, std::move(room));
  }
  // Ordering by position keeps members in joining order; members whose room row is missing are
  // dropped.
  Statement select_members(db_, "SELECT room_id, uid, host FROM room_members ORDER BY room_id, position");
  while (select_members.step()) {
    auto it = rooms.find(select_members.text(0));
    const long long host = select_members.integer(2);
    if (it != rooms.end()) {
      // Out-of-range hosts become 0, which RoomBook::restore refuses.
      it->second.members.push_back(
          {select_members.text(1), host > 0 && host < 65535 ? static_cast<unsigned>(host) : 0U});
    }
  }
  std::vector<SavedRoom> out;
  out.reserve(rooms.size());
  // The map yields the rooms sorted by id.
  for (auto& [id, room] : rooms) {
    out.push_back(std::move(room));
  }
  return out;
}

void RoomStore::write(const std::vector<std::string>& ids, const RoomBook& book, bool everything) {
  Database::Transaction transaction(db_);
  // A full rewrite empties both tables first, so any room missing from ids disappears.
  if (everything) {
    db_.exec("DELETE FROM room_members");
    db_.exec("DELETE FROM rooms");
  }
  // Each id first loses its member rows. Then it loses its room row when the book no longer has
  // the room, or else gets fresh room and member rows with positions counted from 0.
  Statement drop_members(db_, "DELETE FROM room_members WHERE room_id = ?1");
  Statement drop_room(db_, "DELETE FROM rooms WHERE id = ?1");
  Statement put_room(
      db_, "INSERT OR REPLACE INTO rooms(id, code, community, key, owner) VALUES(?1, ?2, ?3, ?4, ?5)");
  Statement put_member(db_, "INSERT INTO room_members(room_id, position, uid, host) VALUES(?1, ?2, ?3, ?4)");
  for (const auto& id : ids) {
    drop_members.bind(1, id);
    drop_members.step();
    const auto room = book.saved(id);
    if (!room) {
      drop_room.bind(1, id);
      drop_room.step();
      continue;
    }
    put_room.bind(1, room->id);
    put_room.bind(2, room->code);
    put_room.bind(3, room->community);
    put_room.bind(4, room->key);
    put_room.bind(5, room->owner);
    put_room.step();
    long long position = 0;
    for (const auto& m : room->members) {
      put_member.bind(1, room->id);
      put_member.bind(2, position++);
      put_member.bind(3, m.uid);
      put_member.bind(4, static_cast<long long>(m.host));
      put_member.step();
    }
  }
  transaction.commit();
}

RoomJournal::RoomJournal(RoomBook& book, RoomStore& store, Log log)
    : book_(book), store_(store), log_(std::move(log)) {}

void RoomJournal::flush(Clock::time_point now) {
  // Changes are taken from the book on every call, even while waiting to retry, so none is lost.
  for (auto& id : book_.take_changed()) {
    pending_.insert(std::move(id));
  }
  // More than MAX_PENDING ids are given up in favour of rewriting every room listed by room_ids.
  if (pending_.size() > MAX_PENDING) {
    pending_.clear();
    everything_ = true;
  }
  if ((pending_.empty() && !everything_) || (retry_at_ && now < *retry_at_)) {
    return;
  }
  // On StoreError, pending_ and everything_ stay as they were, so the retry writes the same rooms
  // plus any that changed meanwhile.
  try {
    std::vector<std::string> ids =
        everything_ ? book_.room_ids() : std::vector<std::string>(pending_.begin(), pending_.end());
    store_.write(ids, book_, everything_);
    // The recovery is logged only when an earlier write had failed.
    if (retry_at_) {
      log_("rooms saved again");
    }
    pending_.clear();
    everything_ = false;
    retry_at_.reset();
  } catch (const StoreError&) {
    // The database logged the failure; the rooms stay as they are in memory.
    retry_at_ = now + RETRY;
  }
}

}  // namespace orvane::server
