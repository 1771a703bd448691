#!/usr/bin/env node
// Independent SQLCipher 4 reader and writer for the tests: the SQLite3
// Multiple Ciphers build of better-sqlite3, set to SQLCipher's version-4
// format. The tests use it to check that files we write are readable by
// another implementation, and to make files that we must read.
//
// Usage:
//   oracle.js query <db> <sql>        rows as a JSON array of objects
//   oracle.js exec <db> <sql>         runs an SQL script; --leave-wal exits
//                                     without closing, so committed pages stay
//                                     in the WAL as a running rekordbox leaves them
//   oracle.js check <db>              {"integrity": ..., "journal_mode": ...}
//   oracle.js survey <sql> <db>...    for each file, in one process:
//                                     {"file", "integrity", "journal_mode", "rows"}
//                                     or {"file", "error"}
//   oracle.js hold <db> <sql>         opens the file, runs <sql> in its own
//                                     transaction every 20 ms, prints "ready"
//                                     after the first run, and stops when
//                                     standard input closes; prints the count
//                                     of writes made
// Environment: ORACLE_KEY overrides the passphrase.
'use strict';
const path = require('path');
const Database = require(path.join(__dirname, 'node_modules', 'better-sqlite3-multiple-ciphers'));

const KEY = process.env.ORACLE_KEY ||
  '402fd482c38817c35ffa8ffb8c7d93143b749e7d315df7a81732a1ff43608497';

function open(file, options) {
  const db = new Database(file, options || {});
  db.pragma("cipher='sqlcipher'");
  db.pragma('legacy=4');
  db.pragma(`key='${KEY.replace(/'/g, "''")}'`);
  return db;
}

function main(argv) {
  const [command, file, sql, ...flags] = argv;
  switch (command) {
    case 'query': {
      const db = open(file, { readonly: true });
      const rows = db.prepare(sql).all();
      process.stdout.write(JSON.stringify(rows, (k, v) => (typeof v === 'bigint' ? v.toString() : v)));
      db.close();
      return;
    }
    case 'exec': {
      const db = open(file);
      db.exec(sql);
      if (flags.includes('--leave-wal')) process.exit(0);
      db.close();
      return;
    }
    case 'check': {
      const db = open(file, { readonly: true });
      const integrity = db.pragma('integrity_check', { simple: true });
      const mode = db.pragma('journal_mode', { simple: true });
      process.stdout.write(JSON.stringify({ integrity, journal_mode: mode }));
      db.close();
      return;
    }
    case 'survey': {
      const query = file;
      const files = [sql, ...flags];
      const results = files.map((f) => {
        try {
          const db = open(f, { readonly: true });
          const integrity = db.pragma('integrity_check', { simple: true });
          const mode = db.pragma('journal_mode', { simple: true });
          const rows = db.prepare(query).all();
          db.close();
          return { file: f, integrity, journal_mode: mode, rows };
        } catch (err) {
          return { file: f, error: `${err.code || 'ERROR'}: ${err.message}` };
        }
      });
      process.stdout.write(JSON.stringify(results));
      return;
    }
    case 'hold': {
      const db = open(file);
      db.pragma('busy_timeout=5000');
      let writes = 0;
      const write = () => { db.exec(sql); writes += 1; };
      write();
      process.stdout.write('ready\n');
      const timer = setInterval(write, 20);
      process.stdin.on('data', () => {});
      process.stdin.on('end', () => {
        clearInterval(timer);
        db.close();
        process.stdout.write(`${writes}\n`);
      });
      process.stdin.resume();
      return;
    }
    default:
      process.stderr.write(`unknown command: ${command}\n`);
      process.exit(2);
  }
}

try {
  main(process.argv.slice(2));
} catch (err) {
  process.stderr.write(`${err.code || 'ERROR'}: ${err.message}\n`);
  process.exit(1);
}
