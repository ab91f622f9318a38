#!/usr/bin/env python3
"""Writes a realistic library for looking at the main window: meetings with transcripts,
speakers with voiceprints and automatic matches, a few failed, processing and discarded
meetings, and optionally one three-hour meeting of about 30,000 words. No audio is
written, so every meeting is recorded as having had its audio deleted (the application
would otherwise try to compute voiceprints from files that are not there).

seed-library.py DB [--meetings N] [--long] [--theme light|dark] [--seed S]

The schema comes from the application's own migration files, recorded as applied, so the
application opens the file without migrating it."""
import argparse
import datetime as dt
import json
import random
import sqlite3
import struct
from pathlib import Path

MIGRATIONS = Path(__file__).resolve().parent.parent / "ui" / "src" / "db" / "migrations"

NAMES = [
    "Ana Lima", "Bruno Costa", "Chen Wei", "Dana Novak", "Elif Yilmaz", "Farid Haddad", "Grace Okafor",
    "Hugo Martin", "Ines Duarte", "Jonas Berg", "Kira Ivanova", "Liam O'Brien", "Maya Patel", "Nils Larsen",
    "Olga Sokolova", "Pedro Alves", "Quinn Harper", "Rosa Moreno", "Sami Nieminen", "Tara Singh",
]
TOPICS = [
    "Budget review", "Design sync", "Hiring loop", "Quarterly planning", "Customer call", "Roadmap",
    "Incident review", "Standup", "1:1", "Vendor demo", "Launch readiness", "Research readout",
]
APPS = ["us.zoom.Zoom", "com.slack.Slack", "com.google.Chrome", "org.mozilla.firefox", "com.discordapp.Discord", None]
SENTENCES = [
    "I think we should ship the first version before the end of the month.",
    "Can you share the numbers from last week?",
    "The migration went fine, but two customers reported slow exports.",
    "Let's park that and come back to it on Thursday.",
    "We need one more reviewer for the pricing change.",
    "Honestly, the old flow was confusing for new users.",
    "I'll write it up and send it around after the call.",
    "Does anyone object to moving the launch by a week?",
    "The budget covers two contractors until June.",
    "That sounds reasonable to me.",
    "We saw a 12% drop in sign-ups after the redesign.",
    "Can we get legal to look at the new terms (see page 4) before Friday?",
    "The meeting at 10:30 moved to the afternoon.",
    "Right, and the dashboard still shows the old totals.",
    "Let me check with the team and get back to you.",
]

DICTIONARY = [
    ("cube ctl", "kubectl"), ("post gres", "Postgres"), ("jonas bergh", "Jonas Berg"), ("elif yilmas", "Elif Yilmaz"),
    ("graph ql", "GraphQL"), ("type script", "TypeScript"), ("okr's", "OKRs"), ("sass offering", "SaaS offering"),
    ("q three", "Q3"), ("q four", "Q4"), ("dev ops", "DevOps"), ("nils larson", "Nils Larsen"),
    ("rosa morena", "Rosa Moreno"), ("web hook", "webhook"), ("one on one", "1:1"), ("3 d print", "3D print"),
    ("_tmp", "temp"), ("écran", "screen"), ("ux writer", "UX writer"),
]


def iso(moment: dt.datetime) -> str:
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def js_number(value: float):
    """A time as the application's JSON.stringify writes it: whole numbers without ".0"."""
    value = round(value, 3)
    return int(value) if value == int(value) else value


def words_of(text: str, start: float, end: float) -> str:
    # Written exactly as the application writes word lists, which it compares as text
    # before it edits a segment.
    tokens = text.split()
    step = (end - start) / max(1, len(tokens))
    words = [{"w": w, "s": js_number(start + i * step), "e": js_number(start + (i + 1) * step)} for i, w in enumerate(tokens)]
    return json.dumps(words, separators=(",", ":"), ensure_ascii=False)


def voiceprint(rng: random.Random, axis: int) -> bytes:
    values = [rng.gauss(0, 0.05) for _ in range(256)]
    values[axis % 256] += 1.0
    norm = sum(v * v for v in values) ** 0.5
    return struct.pack("<256f", *(v / norm for v in values))


def migrate(db: sqlite3.Connection) -> None:
    for path in sorted(MIGRATIONS.glob("*.sql"), key=lambda p: int(p.name.split("_")[0])):
        version = int(path.name.split("_")[0])
        db.executescript(path.read_text())
        db.execute("INSERT INTO meta (key, value) VALUES (?, ?)", (f"migration_applied_{version}", str(version)))
        db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', ?)", (str(version),))


def add_meeting(db, rng, index, started, speakers, me, duration_s, status, title, sentence_gap=(2.0, 6.0), seconds_per_word=0.35):
    folder = f"{started:%Y-%m-%d} - {title} {index}".replace("/", "-")
    stamp = iso(started + dt.timedelta(seconds=duration_s + 120))
    error = None
    if status == "error":
        error = "asr_system failed: model output was empty"
    app = rng.choice(APPS)
    bluetooth = rng.random() < 0.1
    cur = db.execute(
        "INSERT INTO meetings (folder, title, started_at, ended_at, duration_s, trigger_app, status, error, updated_at,"
        " audio_bytes, created_at, input_name, input_transport, audio_deleted_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        (
            folder, title, iso(started), iso(started + dt.timedelta(seconds=duration_s)), duration_s, app, status, error, stamp,
            0, stamp, "AirPods Pro" if bluetooth else "USB Mic", "bluetooth" if bluetooth else "usb", stamp,
        ),
    )
    meeting = cur.lastrowid
    if status not in ("ready", "error") or status == "error":
        return meeting, 0
    present = rng.sample(speakers, k=min(len(speakers), rng.randint(1, 4)))
    labels = {f"SPEAKER_{i}": (spk if rng.random() < 0.8 else None) for i, spk in enumerate(present)}
    t, count = 0.0, 0
    while t < duration_s - 5:
        text = rng.choice(SENTENCES)
        length = 0.5 + len(text.split()) * seconds_per_word
        if rng.random() < 0.35:
            track, speaker, label, assignment = "mic", me, None, "channel"
        else:
            label = rng.choice(list(labels))
            speaker = labels[label]
            track, assignment = "system", ("auto" if speaker and rng.random() < 0.5 else "human_confirmed" if speaker else "unassigned")
        words = words_of(text, t, t + length)
        db.execute(
            "INSERT INTO segments (meeting_id, track, start, end, speaker_id, diar_label, text, words, confidence, assignment,"
            " raw_text, raw_words) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
            (meeting, track, round(t, 3), round(t + length, 3), speaker, label, text, words, 0.9, assignment, text, words),
        )
        count += len(text.split())
        t += length + rng.uniform(*sentence_gap)
    for label, speaker in labels.items():
        if speaker is None:
            candidate = rng.choice(speakers)
            db.execute(
                "INSERT INTO label_candidates (meeting_id, diar_label, rank, speaker_id, score, rule, created_at) VALUES (?,?,?,?,?,?,?)",
                (meeting, label, 1, candidate, round(rng.uniform(0.55, 0.7), 3), "review_band", stamp),
            )
            continue
        db.execute(
            "INSERT INTO assignment_events (meeting_id, diar_label, speaker_id, score, rule, kind, created_at) VALUES (?,?,?,?,?,?,?)",
            (meeting, label, speaker, round(rng.uniform(0.72, 0.95), 3), "auto_band", "auto", stamp),
        )
    return meeting, count


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("db")
    parser.add_argument("--meetings", type=int, default=200)
    parser.add_argument("--long", action="store_true", help="add a three-hour meeting of about 30,000 words, newest of all")
    parser.add_argument("--theme", choices=["light", "dark"])
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    db = sqlite3.connect(args.db)
    migrate(db)
    me = db.execute("SELECT id FROM speakers WHERE is_me = 1").fetchone()[0]
    base = dt.datetime(2026, 1, 5, 9, 0, tzinfo=dt.timezone.utc)
    speakers = []
    for i, name in enumerate(NAMES):
        aliases = json.dumps([name.split()[0]]) if i % 3 == 0 else None
        speakers.append(db.execute(
            "INSERT INTO speakers (display_name, aliases, is_me, notes, created_at, updated_at) VALUES (?,?,0,?,?,?)",
            (name, aliases, "Works on the platform team." if i % 4 == 0 else None, iso(base), iso(base)),
        ).lastrowid)
    words = 0
    for i in range(args.meetings):
        started = base + dt.timedelta(days=i * 0.6, hours=rng.randint(0, 8), minutes=rng.choice([0, 15, 30, 45]))
        roll = rng.random()
        status = "error" if roll < 0.03 else "discarded" if roll < 0.06 else "processing" if i == args.meetings - 2 else "ready"
        duration = rng.randint(5, 60) * 60 + rng.randint(0, 59)
        _, count = add_meeting(db, rng, i, started, speakers, me, duration, status, rng.choice(TOPICS))
        words += count
    if args.long:
        started = base + dt.timedelta(days=args.meetings * 0.6 + 1)
        _, count = add_meeting(db, rng, args.meetings, started, speakers, me, 3 * 3600, "ready", "All-hands marathon", (0.1, 0.3), 0.28)
        words += count
    # The newest meeting has a short, known transcript for driven sessions.
    started = base + dt.timedelta(days=args.meetings * 0.6 + 2)
    stamp = iso(started + dt.timedelta(minutes=5))
    driven = db.execute(
        "INSERT INTO meetings (folder, title, started_at, ended_at, duration_s, trigger_app, status, updated_at, audio_bytes, created_at,"
        " audio_deleted_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
        (f"{started:%Y-%m-%d} - Driven session", "Driven session", iso(started), stamp, 300, "us.zoom.Zoom", "ready", stamp, 0, stamp, stamp),
    ).lastrowid
    for track, start, speaker, label, assignment, text in [
        ("mic", 0.0, me, None, "channel", "Can we get legal to look at the new terms before Friday?"),
        ("system", 4.0, speakers[9], "SPEAKER_0", "human_confirmed", "I'll write it up and send it around after the call."),
        ("mic", 9.0, me, None, "channel", "That sounds reasonable to me."),
        ("system", 12.0, None, "SPEAKER_1", "unassigned", "The budget covers two contractors until June."),
        # A run-on link, for search snippets that must stay inside their row.
        ("mic", 20.0, me, None, "channel", "The budget covers what is in https://wiki.example.com/teams/platform/"
         "rollout-plans/2026/second-quarter/budget-covers-contractors-and-licences-final-version-approved-by-finance"),
    ]:
        spread = words_of(text, start, start + 3)
        db.execute(
            "INSERT INTO segments (meeting_id, track, start, end, speaker_id, diar_label, text, words, confidence, assignment,"
            " raw_text, raw_words) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
            (driven, track, start, start + 3, speaker, label, text, spread, 0.9, assignment, text, spread),
        )
    # Voiceprints: a few trusted ones per speaker, from its confirmed segments.
    for axis, speaker in enumerate(speakers):
        rows = db.execute(
            "SELECT id, meeting_id, start, end FROM segments WHERE speaker_id = ? AND assignment = 'human_confirmed' LIMIT 3", (speaker,)
        ).fetchall()
        for segment, meeting, start, end in rows:
            db.execute(
                "INSERT INTO embeddings (speaker_id, segment_id, vector, dim, model_id, meeting_id, seg_start, seg_end, quality,"
                " provenance, is_negative, created_at) VALUES (?,?,?,256,'embed-1',?,?,?,4.0,'human_confirmed',0,?)",
                (speaker, segment, voiceprint(rng, axis * 7), meeting, start, end, iso(base)),
            )
    # A dictionary long enough for the settings page's letter index and groups; none of its
    # sources occurs in the transcripts, which therefore stay as they are.
    for source, replacement in DICTIONARY:
        db.execute(
            "INSERT INTO dictionary_rules (source, replacement, normalized_source, created_at, updated_at) VALUES (?,?,?,?,?)",
            (source, replacement, source.lower(), iso(base), iso(base)),
        )
    settings = {"onboarding_completed": "1", "onboarding_step": "done"}
    if args.theme:
        settings["theme"] = args.theme
    for key, value in settings.items():
        db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, value))
    db.commit()
    total = db.execute("SELECT COUNT(*) FROM meetings").fetchone()[0]
    segments = db.execute("SELECT COUNT(*) FROM segments").fetchone()[0]
    print(json.dumps({"meetings": total, "segments": segments, "words": words, "speakers": len(speakers)}))


if __name__ == "__main__":
    main()
