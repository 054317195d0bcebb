#!/usr/bin/env python3
"""Rebuilds SQLite files as a process crash would have left them at many points of a run recorded
by bench/crash_replay_recorder.c, and checks each state: it opens with integrity ok, and each
acknowledged transaction is there whole once the cut is past its acknowledgement, and otherwise
there whole or not at all (for a rolled-back one, "present" is its "absent" value). A process
crash keeps every write made before it, so the state at a cut is every recorded write before it,
in order; the -shm file is left out (recovery rebuilds it from the log). The last state must be
the files as the run left them, byte for byte: a write the recorder missed would make every
other result meaningless.

Usage: crash_replay.py LOG ACKS FINAL_DIR WORK_DIR [SPREAD]
  ACKS: a JSON list of {"name", "log_offset", "sql", "absent", "present"}: the log's size when
  the transaction was acknowledged, and the query's one value without and with it.
  Prints a line per failed state and a summary; exits 1 when a state fails."""
import json
import mmap
import os
import sqlite3
import struct
import sys

HEAD = struct.Struct("<cBqq")


def read_log(path):
    """The records, each (kind, name, offset, data start, length, end in the log), and the log."""
    with open(path, "rb") as f:
        log = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if os.path.getsize(path) else b""
    ops, at = [], 0
    while at < len(log):
        kind, name_len, offset, length = HEAD.unpack_from(log, at)
        at += HEAD.size
        name = bytes(log[at:at + name_len]).decode()
        at += name_len
        ops.append((kind, name, offset, at, length, at + length))
        at += length
    return ops, log


def cut_points(ops, log, acks, spread):
    """Cut indices (a cut at i keeps ops[:i]): `spread` of them evenly over the run, each
    acknowledgement, just before and after each commit frame of a log, and just after each
    sync, truncation and removal."""
    cuts = {round(i * len(ops) / spread) for i in range(spread + 1)}
    ends = [op[5] for op in ops]
    for ack in acks:
        cuts.add(sum(1 for end in ends if end <= ack["log_offset"]))
    page = {}
    for i, (kind, name, offset, start, length, _) in enumerate(ops):
        if kind in (b"S", b"D", b"T", b"U"):
            cuts.add(i + 1)
        if kind != b"W" or not name.endswith("-wal"):
            continue
        if offset == 0 and length >= 32:
            page[name] = struct.unpack_from(">I", log, start + 8)[0]
        size = page.get(name)
        # A frame is a 24-byte header written alone, then its page; a commit frame's header
        # holds the database's size in pages after the commit.
        if (size and length == 24 and offset >= 32 and (offset - 32) % (size + 24) == 0
                and struct.unpack_from(">I", log, start + 4)[0] != 0):
            cuts.add(i)
            cuts.add(min(i + 2, len(ops)))
    return sorted(cuts)


def apply_op(files, op, log):
    kind, name, offset, start, length, _ = op
    if kind == b"W":
        data = files.setdefault(name, bytearray())
        if len(data) < offset:
            data.extend(bytes(offset - len(data)))
        data[offset:offset + length] = log[start:start + length]
    elif kind == b"T":
        data = files.setdefault(name, bytearray())
        if len(data) > offset:
            del data[offset:]
        else:
            data.extend(bytes(offset - len(data)))
    elif kind == b"U":
        files.pop(name, None)


def write_state(files, directory):
    for entry in os.listdir(directory):
        os.remove(os.path.join(directory, entry))
    for name, data in files.items():
        if not name.endswith("-shm"):
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)


def value(db, sql):
    try:
        row = db.execute(sql).fetchone()
        return None if row is None else str(row[0])
    except sqlite3.OperationalError as error:
        # Before the schema's migrations the tables are not there: nothing of the transaction is.
        return "absent (no table)" if "no such table" in str(error) else f"error: {error}"


def check_state(directory, cut, ack_cuts, acks):
    problems = []
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".sqlite"):
            continue
        db = sqlite3.connect(os.path.join(directory, name))
        try:
            result = [row[0] for row in db.execute("PRAGMA integrity_check")]
            if result != ["ok"]:
                problems.append(f"{name}: integrity_check: {'; '.join(result[:3])}")
            if name == "db.sqlite":
                for ack, ack_cut in zip(acks, ack_cuts):
                    got = value(db, ack["sql"])
                    absent = got in (ack["absent"], "absent (no table)")
                    if cut >= ack_cut and got != ack["present"]:
                        problems.append(f"{ack['name']}, after its answer: {got}, expected {ack['present']}")
                    elif got != ack["present"] and not absent:
                        problems.append(f"{ack['name']}, before its answer: {got}, expected {ack['absent']} or {ack['present']}")
        except sqlite3.DatabaseError as error:
            problems.append(f"{name}: {error}")
        finally:
            db.close()
    return problems


def main():
    log_path, acks_path, final_dir, work_dir = sys.argv[1:5]
    spread = int(sys.argv[5]) if len(sys.argv) > 5 else 100
    ops, log = read_log(log_path)
    with open(acks_path) as f:
        acks = json.load(f)
    ends = [op[5] for op in ops]
    ack_cuts = [sum(1 for end in ends if end <= ack["log_offset"]) for ack in acks]
    cuts = cut_points(ops, log, acks, spread)
    state_dir = os.path.join(work_dir, "state")
    os.makedirs(state_dir, exist_ok=True)
    files, done, checked, failed = {}, 0, 0, 0
    for cut in cuts:
        while done < cut:
            apply_op(files, ops[done], log)
            done += 1
        if "db.sqlite" not in files:
            continue
        write_state(files, state_dir)
        checked += 1
        problems = check_state(state_dir, cut, ack_cuts, acks)
        if problems:
            failed += 1
            print(f"FAIL state after {cut} of {len(ops)} operations: " + "; ".join(problems))
    while done < len(ops):
        apply_op(files, ops[done], log)
        done += 1
    def left(name):  # a file the run left; one never written to reads as empty, as to SQLite
        path = os.path.join(final_dir, name)
        if not os.path.exists(path):
            return b""
        with open(path, "rb") as f:
            return f.read()
    mismatched = [name for name in sorted(set(files) | set(os.listdir(final_dir)))
                  if not name.endswith("-shm") and left(name) != files.get(name, b"")]
    print(f"{len(ops)} operations recorded ({sum(1 for op in ops if op[0] == b'W')} writes, "
          f"{sum(1 for op in ops if op[0] in (b'S', b'D'))} syncs); {len(acks)} acknowledged "
          f"transactions at operations {ack_cuts}")
    print(f"cut points checked: {checked}; states that failed: {failed}")
    if mismatched:
        print(f"FAIL the replay does not end in the files the run left: {', '.join(mismatched)} differ "
              "(the recorder missed a write)")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
