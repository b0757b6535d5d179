/*
 * Checks that rooms survive a server restart through RoomStore and RoomJournal, and how the
 * journal behaves when the database fails. RoomJournal watches a RoomBook and writes its changed
 * rooms to the store on flush. A later RoomBook rebuilds rooms from store.load() through restore,
 * which also skips saved rooms that are malformed or clash with one already restored. Tests use a
 * temporary database file, collect log lines in a vector, and hold an SQLite write lock on the
 * file to make writes fail.
 */
#include "server/room_store.h"

#include "server/device_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/support/sqlite_write_lock.h"
#include "tests/support/temp_dir.h"

namespace orvane::server {
namespace {

namespace proto = orvane::protocol;
using namespace std::chrono_literals;
using orvane::testing::TempDir;

using WriteLock = orvane::testing::SqliteWriteLock;

RoomSettings settings() {
  RoomSettings s;
  s.supernode = "sn.example:7654";
  return s;
}

// Returns the named string field of the first room_grant addressed to uid, or an empty string when
// there is none.
std::string grant_of(const Deliveries& out, const std::string& uid, const char* field) {
  for (const auto& d : out) {
    if (d.uid == uid && d.frame["type"] == "room_grant") {
      return d.frame[field].get<std::string>();
    }
  }
  return {};
}

class RoomStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = (dir.path() / "server.db").string();
  std::vector<std::string> lines;
  // Collects every log line from the database, book and journal, so tests can count particular
  // messages.
  Database::Log log = [this](const std::string& line) { lines.push_back(line); };
  SystemRandom random;
  Clock::time_point now = Clock::time_point() + 1000s;
};

TEST_F(RoomStoreTest, RoomsComeBackAfterARestartWithEveryMemberInItsGrace) {
  std::string code;
  std::string key;
  std::string community;
  {
    // This scope closes the first database, store, book and journal before the file is reopened,
    // as a restart would.
    Database db(path);
    RoomStore store(db);
    RoomBook book(settings(), random, log);
    RoomJournal journal(book, store, log);
    code = grant_of(book.create("owner", now), "owner", "join_code");
    book.join("a", code, now);
    book.join("b", code, now);
    // Kicking b rotates key, code and community, so the values compared after the restart are the
    // rotated ones from the owner's new grant.
    const auto kicked = book.kick("owner", book.room_of("owner").value(), "b", now);  // rotates
    code = grant_of(kicked, "owner", "join_code");
    key = grant_of(kicked, "owner", "key");
    community = grant_of(kicked, "owner", "community");
    const auto other = grant_of(book.create("solo", now), "solo", "join_code");
    // solo is alone, so leaving closes its room, and the flush must remove it from the store.
    book.leave("solo", book.room_of("solo").value(), now);  // closed: must not come back
    journal.flush(now);
    EXPECT_EQ(journal.pending(), 0U);
    EXPECT_FALSE(other.empty());
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The database file may give no permissions to group or others.
  EXPECT_EQ(info.st_mode & 077, 0U) << "the file holds room keys";

  Database db(path);
  RoomStore store(db);
  RoomBook book(settings(), random, log);
  // Restored members start disconnected, and each grace counts from the restore time.
  const auto later = now + 1h;  // however long the server was down, the grace starts now
  EXPECT_EQ(book.restore(store.load(), later), 1U);
  const auto views = book.rooms();
  ASSERT_EQ(views.size(), 1U);
  EXPECT_EQ(views[0].join_code, code);
  EXPECT_EQ(views[0].owner_uid, "owner");
  ASSERT_EQ(views[0].members.size(), 2U);
  EXPECT_EQ(views[0].members[0].uid, "owner");
  EXPECT_EQ(views[0].members[1].uid, "a");
  EXPECT_FALSE(views[0].members[0].connected);
  EXPECT_FALSE(views[0].members[1].connected);

  // A member that signs in again is granted the same room, key and address.
  const auto back = book.reconnected("a", later + 1s);
  EXPECT_EQ(grant_of(back, "a", "key"), key);
  EXPECT_EQ(grant_of(back, "a", "community"), community);
  EXPECT_EQ(grant_of(back, "a", "your_ip"), views[0].members[1].ip + "/16");
  // Presence follows a ping change at once (nothing was sent in this process yet).
  const auto ping = book.rtt("a", 30, later + 1s);
  // Both restored members receive presence at once, since nothing has been sent in this process
  // for the rate limit to hold back.
  EXPECT_EQ(std::count_if(ping.begin(), ping.end(),
                          [](const Delivery& d) { return d.frame["type"] == "presence"; }),
            2);
  // The code still leads there.
  EXPECT_FALSE(grant_of(book.join("c", code, later + 2s), "c", "key").empty());
  // A member that never comes back loses its place at the end of its grace; so does the room
  // when its owner does not.
  book.expire(later + settings().member_grace + 1s);
  EXPECT_EQ(book.room_count(), 1U);
  book.expire(later + settings().owner_grace + 1s);
  EXPECT_EQ(book.room_count(), 0U);
}

TEST_F(RoomStoreTest, MalformedOrClashingSavedRoomsAreSkipped) {
  RoomBook book(settings(), random, log);
  const SavedRoom good{"r1", "ABCDEF", "orv-x", "k", "o", {{"o", 1}, {"m", 2}}};
  std::vector<SavedRoom> saved = {good};
  // Each bad room copies the good one with a fresh id and code (the first gets r2 and BCDEFB), so
  // only its one change can cause the rejection.
  auto bad = [&](auto change) {
    SavedRoom room = good;
    room.id = "r" + std::to_string(saved.size() + 1);
    room.code = "BCDEF" + std::string(1, static_cast<char>('A' + saved.size()));
    change(room);
    saved.push_back(room);
  };
  bad([](SavedRoom& r) { r.code = "ABC1EF"; });                 // outside the alphabet
  bad([](SavedRoom& r) { r.code = "ABCDEF"; });                 // taken by r1
  bad([](SavedRoom& r) { r.owner = "nobody"; });                // owner not a member
  bad([](SavedRoom& r) { r.members = {{"o", 1}, {"m", 1}}; });  // one address twice
  bad([](SavedRoom& r) { r.members = {{"o", 1}, {"o", 2}}; });  // one device twice
  bad([](SavedRoom& r) { r.members = {{"o", 0}}; });            // no such address
  bad([](SavedRoom& r) {
    // Apart from m, this room would be valid; it fails only because m already belongs to r1, which
    // was restored first.
    r.members = {{"x", 1}, {"m", 3}};
    r.owner = "x";
  });  // m is in r1
  bad([](SavedRoom& r) { r.key.clear(); });
  bad([](SavedRoom& r) { r.members.clear(); });
  // Only r1 is restored, and m stays in it.
  EXPECT_EQ(book.restore(saved, now), 1U);
  EXPECT_EQ(book.room_of("m"), "r1");
}

TEST_F(RoomStoreTest, DatabaseFailuresAreThrownLoggedOnceAndRoomsWrittenLater) {
  // The log callback receives the database's failure and recovery messages.
  Database db(path, 50ms, log);
  DeviceStore devices(db);
  RoomStore store(db);
  RoomBook book(settings(), random, log);
  RoomJournal journal(book, store, log);
  const auto before = devices.register_device();

  WriteLock lock(path);
  lines.clear();
  // While the lock is held, writes throw StoreError, but token checks can still read.
  EXPECT_THROW(devices.register_device(), StoreError);
  EXPECT_THROW(devices.register_device(), StoreError);
  EXPECT_EQ(devices.check_token(before.device_token).check, TokenCheck::OK);  // reading goes on
  const auto code = grant_of(book.create("owner", now), "owner", "join_code");
  journal.flush(now);
  // The failed flush keeps the room pending and schedules a retry.
  EXPECT_EQ(journal.pending(), 1U);
  ASSERT_TRUE(journal.next_retry());
  journal.flush(now + 10ms);  // not yet due: no new attempt
  // Repeated failures log "database failing" only once.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("database failing") != std::string::npos; }),
      1);

  lock.release();
  // With the lock released, a flush at the scheduled retry time writes the room, clears the retry
  // and logs the recovery.
  journal.flush(*journal.next_retry());
  EXPECT_EQ(journal.pending(), 0U);
  EXPECT_FALSE(journal.next_retry());
  EXPECT_NE(std::find_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("database answering again") != std::string::npos; }),
            lines.end());
  RoomBook reloaded(settings(), random, log);
  EXPECT_EQ(reloaded.restore(store.load(), now), 1U);
  EXPECT_EQ(reloaded.rooms()[0].join_code, code);
}

TEST_F(RoomStoreTest, TooManyWaitingRoomsRewriteEverything) {
  Database db(path);
  RoomStore store(db);
  RoomBook book(settings(), random, log);
  RoomJournal journal(book, store, log);
  for (int i = 0; i < 3; ++i) {
    book.create("stale" + std::to_string(i), now);
  }
  journal.flush(now);
  for (int i = 0; i < 3; ++i) {
    book.leave("stale" + std::to_string(i), book.room_of("stale" + std::to_string(i)).value(), now);
  }
  // take_changed drains the book's change list, so the journal never learns of the three
  // deletions.
  book.take_changed();  // as if the deletions were lost in the overflow
  book.create("live", now);
  // rewrite_all makes the next flush write the whole current state, so only the live room is
  // loaded back.
  journal.rewrite_all();
  journal.flush(now);
  RoomBook reloaded(settings(), random, log);
  EXPECT_EQ(reloaded.restore(store.load(), now), 1U);
  EXPECT_TRUE(reloaded.room_of("live"));
}

}  // namespace
}  // namespace orvane::server
