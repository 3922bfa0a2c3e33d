#!/usr/bin/env python3
"""The music scan's peer: walks a folder, reads every MP3 and M4A file's tags with mutagen
and writes one row per file into a fresh SQLite table in one transaction.

  mutagen_walk.py FOLDER DATABASE   (prints the number of files written)
"""
import os
import sqlite3
import sys

import mutagen

folder, database = sys.argv[1:3]
if os.path.exists(database):
    os.remove(database)
db = sqlite3.connect(database)
db.execute("create table metadata (m_id integer primary key, filename text, track integer, "
           "artist text, album text, title text, fileexists integer)")
count = 0
with db:
    for top, _, names in os.walk(folder):
        for name in names:
            if not name.lower().endswith((".mp3", ".m4a")):
                continue
            path = os.path.join(top, name)
            tags = mutagen.File(path, easy=True)
            def first(key):
                values = (tags.get(key) if tags else None) or [""]
                return " / ".join(values)
            db.execute("insert into metadata (filename, track, artist, album, title, fileexists) "
                       "values (?, ?, ?, ?, ?, 1)",
                       (path[len(folder):], first("tracknumber").split("/")[0] or "1",
                        first("artist"), first("album"), first("title")))
            count += 1
db.close()
print(count)
