#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are valid exchanges (and a few plainly broken ones) built from
the message rules, so that the fuzzers start from inputs that reach deep
into the code.  It also writes the dictionary of the gate target,
fuzz/gate.dict.  Run it again after changing it (or the authorizer's lists
in server/sqlite/sandbox.cpp); the files are committed.
"""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def pkt(text):
    """One packet: the 4-byte little-endian length, then the payload."""
    if isinstance(text, str):
        text = text.encode()
    return struct.pack('<i', len(text)) + text


def rec(*values):
    """A data record: each value as length ':' bytes, None as -2:."""
    out = b''
    for v in values:
        if v is None:
            out += b'-2:'
        else:
            v = v.encode() if isinstance(v, str) else v
            out += str(len(v)).encode() + b':' + v
    return pkt(out)


GREET = pkt('0:6:fuzz server 1.0\n') + pkt('0:\n')
END = pkt('-100:\n')
FIELDS = rec('t', 'a', '1', '4', 'Y', 'Y') + rec('t', 'b', '2', '10', 'N', '') + END


def client_corpus():
    q_rows = pkt('0:2\n') + rec('1', 'one') + rec('2', None) + rec('', 'x:y') + END + FIELDS
    ok = pkt('0:\n')
    names = rec('db') + rec('test') + END
    c = {
        'connect_close': bytes([0]) + GREET,
        'query_rows': bytes([1, 0]) + GREET + q_rows,
        'query_no_rows': bytes([1, 0]) + GREET + pkt('0:2\n') + END + FIELDS,
        'query_error': bytes([1, 0]) + GREET + pkt('-1:No such table t\n'),
        'query_error_in_rows': bytes([1, 0]) + GREET + pkt('0:2\n') + rec('1', 'one')
        + pkt('-1:Row too large\n'),
        'insert': bytes([1, 1]) + GREET + pkt('1:0\n'),
        'list_dbs': bytes([1, 2]) + GREET + names,
        'list_tables': bytes([1, 3]) + GREET + names,
        'list_fields': bytes([1, 4]) + GREET + FIELDS,
        'select_db': bytes([1, 5]) + GREET + ok,
        'select_db_error': bytes([1, 5]) + GREET + pkt('-1:Unknown database db\n'),
        'admin': bytes([4, 6, 7, 8, 9]) + GREET + ok + ok + pkt('-1\n') + ok,
        'session': bytes([7, 5, 0, 2, 3, 4, 1, 0]) + GREET + ok + q_rows + names + names
        + FIELDS + pkt('1:0\n') + q_rows,
        'greet_mismatch': bytes([0]) + pkt('0:5:old server\n'),
        'greet_error': bytes([0]) + pkt('-1:Too many connections\n'),
        'greet_no_colon': bytes([0]) + pkt('hello\n'),
        'greet_no_info': bytes([1, 0]) + pkt('0:6') + ok + pkt('0:1\n') + rec('v') + END
        + rec('t', 'v', '2', '5', 'N', 'N') + END,
        'ident_refused': bytes([0]) + pkt('0:6:x\n') + pkt('-1:Access denied\n'),
        'too_large': bytes([1, 0]) + GREET + struct.pack('<i', 32769),
        'negative_len': bytes([1, 2]) + GREET + struct.pack('<i', -5),
        'empty_reply': bytes([1, 5]) + GREET + struct.pack('<i', 0),
        'cut_in_rows': bytes([1, 0]) + GREET + pkt('0:3\n') + rec('1', '2', '3')
        + pkt('5:abc')[:6],
        'malformed_record': bytes([1, 0]) + GREET + pkt('0:2\n') + pkt('9:ab') + END + FIELDS,
        'null_field_desc': bytes([1, 4]) + GREET + rec('t', None, '1', '4', None, 'Y') + END,
        'fields_outnumber_width': bytes([2, 0, 0]) + GREET + pkt('0:1\n') + rec('1') + END
        + FIELDS + q_rows,
    }
    return c


def p(*texts):
    """Packets, one a text."""
    return b''.join(pkt(t) for t in texts)


def attack(local, *queries, then=()):
    """A connection that logs in (as root on the local socket, else as
    anyone over TCP), selects fuzzdb, sends each query, then reads t,
    sends the requests in then, and quits: the last replies show whether
    the connection outlived the queries and whether t is as it was."""
    who = b'\x01' + pkt('root\n') if local else b'\x00' + pkt('someone\n')
    return who + p('2:fuzzdb\n', *('3:%s\n' % q for q in queries),
                   '3:select * from t\n', *then, '1:\n')


def endless(body):
    """A statement over a counter that never stops by itself."""
    return 'with recursive n(i) as (select 1 union all select i+1 from n) ' + body


# More requests than a socket buffer holds (whitespace: each gets a quick
# "Empty query"), so that the client is still sending, not yet hung up,
# while the statement before them runs.
BACKLOG = [' ' * 32000] * 12


def A(n, ch='a'):
    """SQL for a text of n copies of ch."""
    return "printf('%%.*c', %d, '%s')" % (n, ch)


def OBJ(n, prefix):
    """SQL for an object of n members, "<prefix>1": 1 and on."""
    return ("(with k(i) as (select 1 union all select i + 1 from k where i < %d)"
            " select json_group_object('%s' || i, 1) from k)" % (n, prefix))


def gate_attacks():
    """Queries that reach past the tables, make huge values or never end.
    Each must get an error reply (or a bounded one) and leave the
    connection usable."""
    return {
        # A tokenizer registered by its address would run code at any
        # address the client names.
        'fts3_tokenizer': attack(True, "select fts3_tokenizer('x', x'4141414141414141')",
                                 'create virtual table v using fts3(c, tokenize=x)',
                                 "select hex(fts3_tokenizer('simple'))"),
        # Process-wide settings: one client would change them for all.
        'heap_pragmas': attack(False, 'pragma hard_heap_limit=10000',
                               'select 1; pragma hard_heap_limit=10000',
                               'pragma soft_heap_limit=1000',
                               "pragma temp_store_directory='/tmp'"),
        # Durability and locking of the file every connection shares.
        'file_pragmas': attack(True, 'pragma journal_mode=MEMORY', 'pragma synchronous=OFF',
                               'pragma locking_mode=EXCLUSIVE', 'pragma writable_schema=1',
                               "insert into t values (3, 'three')"),
        # The value limit, then the connection's memory budget.  printf's
        # own text stays under the value limit: padding it out to a huge
        # precision costs CPU in one call, which no time-out interrupts.
        'huge_values': attack(False, 'select length(randomblob(1e9))',
                              "select replace(printf('%.*c',2e5,'x'),'x','xxxxxxxxx')",
                              'select ' + ', '.join(['randomblob(900000)'] * 40)),
        # The client hangs up at the end of its input, which ends these.
        'endless_count': attack(False, endless('select count(*) from n')),
        'endless_insert': attack(False, endless("insert into t select i + 2, 'x' from n")),
        # Here it is still sending while each runs, so the statement
        # time-out ends them; the insert is rolled back.
        'endless_timeout': attack(False, endless('select count(*) from n'), *BACKLOG,
                                  endless("insert into t select i + 2, 'x' from n"),
                                  *BACKLOG),
        # Over TCP, under a name of its own: what reaches other files or
        # code, then the write lock held by an open transaction that the
        # connection's end must roll back.
        'tcp_reach': attack(False, "attach 'x.db' as x", 'vacuum', "select load_extension('x')",
                            'create trigger tr after insert on t begin delete from t; end',
                            'begin immediate', "insert into t values (3, 'three')"),
        # Single calls that SQLite would work on for a minute inside one
        # step, out of reach of the time-out: long like and glob
        # patterns, searches that compare the whole needle at each place,
        # a trim set tried character by character, a merge of many keys.
        # The last is tried as SQLite tries it (a malformed character in
        # the set) and ends with the time-out, the client still sending.
        'long_calls': attack(False, "select %s like ('%%' || %s || 'b')" % (A(1000000), A(49000)),
                             "select %s glob ('*[' || %s || ']b')" % (A(1000000), A(49000)),
                             'select instr(%s, %s || \'b\')' % (A(1000000), A(500000)),
                             "select replace(%s, %s || 'b', 'x')" % (A(1000000), A(500000)),
                             "select trim(%s, %s || 'a')" % (A(1000000), A(80000, 'b')),
                             'select json_patch(%s, %s)' % (OBJ(40000, 'a'), OBJ(40000, 'b')),
                             "select ltrim(%s, %s || 'a' || cast(x'c38080808080' as text))"
                             % (A(500000), A(80000, 'b')),
                             *BACKLOG),
        # Temporary data past the connection's memory; the journal mode,
        # which a reader may ask.
        'temp_data': attack(False, endless('select count(distinct randomblob(1000)) from n'),
                            *BACKLOG, 'pragma journal_mode'),
        # A field description as long as a packet allows.
        'long_names': attack(False, "update t set b = upper(b) returning a, b, length(b) as n",
                             'alter table t rename column b to "%s"' % ('x' * 20000),
                             then=('6:t\n',)),
    }


def gate_corpus():
    return {
        'local_read': b'\x01' + p('root\n', '2:fuzzdb\n', '3:select a, b from t\n',
                                  '5:\n', '6:t\n', '4:\n', '1:\n'),
        'tcp_write': b'\x00' + p('someone\n', '2:fuzzdb\n',
                                 "3:insert into t values (3, 'three')\n",
                                 "3:update t set b = 'it''s' where a = 1\n",
                                 '3:select * from t where b is null\n',
                                 '3:delete from t where a = 2\n', '1:\n'),
        'admin': b'\x01' + p('root\n', '7:newdb\n', '2:newdb\n',
                             '3:create table u (x int, y char(4))\n', '6:u\n',
                             '2:fuzzdb\n', '8:newdb\n', '9:\n', '4:\n', '10:\n'),
        'admin_over_tcp': b'\x00' + p('root\n', '7:other\n', '10:\n'),
        'errors': b'\x00' + p('someone\n', '3:select 1\n', '2:nosuchdb\n', '2:../etc\n',
                              '2:fuzzdb\n', '3:select * from nosuch\n',
                              '3:select 1; select 2\n', '3:\n', '6:nosuch\n',
                              '99:x\n', 'nocolon', '1:\n'),
        'bad_ident': b'\x01' + p('not the user\n'),
        'ident_colon': b'\x00' + p('a:b\n'),
        'too_large': b'\x00' + pkt('someone\n') + struct.pack('<i', 40000) + b'x' * 16,
        'negative': b'\x00' + pkt('someone\n') + struct.pack('<i', -1),
        'nul_inside': b'\x00' + p('someone\n', '2:fuzzdb\n') + pkt(b'3:select 1\x00drop\n'),
        'half_packet': b'\x00' + p('someone\n', '2:fuzzdb\n') + pkt('3:select a from t\n')[:9],
        'blob_row': b'\x00' + p('someone\n', '2:fuzzdb\n',
                                "3:select x'00ff', zeroblob(3), 1.5, null\n", '1:\n'),
        **gate_attacks(),
    }


def wire_corpus():
    return {
        'three_values': b'\x03' + b'2:ab-2:0:',
        'length_not_colon': b'\x01' + b'3:a:b',
        'field_desc': b'\x06' + b'1:t1:a1:14:101:Y1:N',
        'past_end': b'\x02' + b'5:ab',
        'bad_length': b'\x01' + b'-7:abc',
        'no_colon': b'\x02' + b'12',
        'error_reply': b'\x00' + b'-1:Unknown table\n\n',
        'big_int': b'\x01' + b'99999999999:x',
        'blanks': b'\x01' + b'  +3:abc',
        'header': b'\x00' + b'\x00\x00\x00\x80rest',
    }


# SQL words of the statements a client may send and of those it must not.
SQL_WORDS = """
abort action add after all alter always analyze and as asc attach autoincrement before begin
between blob by cascade case cast char check collate column commit conflict constraint create
cross current current_date current_time current_timestamp database default deferrable deferred
delete desc detach distinct do drop each else end escape except exclude exclusive exists explain
fail filter first following for foreign from full generated glob group groups having if ignore
immediate in index indexed initially inner insert instead integer intersect into is isnull join
key last left like limit match materialized natural no not nothing notnull null nulls of offset
on or order others outer over partition plan pragma preceding primary query raise range real
recursive references regexp reindex release rename replace restrict returning right rollback row
rowid rows savepoint select set stored strict table temp temporary text then ties to transaction
trigger unbounded union unique update using vacuum values view virtual when where window with
without
""".split()

SQL_PHRASES = [
    'with recursive ', 'union all ', 'begin immediate', 'begin exclusive', 'insert into t ',
    'select * from t', ' from t', 'create virtual table ', 'tokenize=', 'rename column ',
    'returning *', 'order by ', 'group by ', 'not null', 'primary key', "x'", "'", '"', '`',
    '[', ']', '(', ')', ',', ';', '*', '=', '==', '<>', '!=', '<=', '>=', '||', '->', '->>',
    '--', '/*', '*/', '?', '?1', ':a', '@a', '$a', '1e9', '-1', '9223372036854775807',
    '0x7fffffff', 'main.', 'temp.', 'sqlite_master', 'sqlite_schema', 'sqlite_temp_master',
    'sqlite_sequence', 'sqlite_stat1',
]

# Functions, table-valued functions and modules that a client must not
# reach: they load code, register it by its address, or read the server's
# internals.
DANGEROUS_FUNCTIONS = [
    'fts3_tokenizer', 'load_extension', 'sqlite_compileoption_get', 'sqlite_compileoption_used',
    'sqlite_source_id', 'sqlite_offset', 'fts5_source_id', 'fts3', 'fts4', 'fts5', 'fts5vocab',
    'fts3tokenize', 'rtree', 'rtree_i32', 'geopoly', 'json_each', 'json_tree', 'dbstat',
    'sqlite_dbpage', 'sqlite_stmt', 'generate_series', 'pragma_table_info', 'pragma_function_list',
    'pragma_module_list', 'pragma_pragma_list', 'pragma_database_list', 'readfile', 'writefile',
    'edit', 'unistr', 'sqlar_compress', 'zipfile',
]

# Pragmas that change the process, the shared file or the schema's
# checks, and the values they take.
DANGEROUS_PRAGMAS = [
    'hard_heap_limit', 'soft_heap_limit', 'temp_store_directory', 'data_store_directory',
    'journal_mode', 'synchronous', 'locking_mode', 'writable_schema', 'trusted_schema',
    'cache_size', 'cache_spill', 'mmap_size', 'temp_store', 'threads', 'busy_timeout',
    'journal_size_limit', 'max_page_count', 'page_size', 'auto_vacuum', 'incremental_vacuum',
    'wal_checkpoint', 'wal_autocheckpoint', 'secure_delete', 'query_only', 'read_uncommitted',
    'recursive_triggers', 'reverse_unordered_selects', 'ignore_check_constraints',
    'defer_foreign_keys', 'legacy_alter_table', 'cell_size_check', 'case_sensitive_like',
    'count_changes', 'full_column_names', 'short_column_names', 'empty_result_callbacks',
    'fullfsync', 'checkpoint_fullfsync', 'shrink_memory', 'optimize', 'analysis_limit',
    'automatic_index', 'database_list', 'function_list', 'module_list', 'pragma_list',
    'compile_options', 'default_cache_size', 'lock_status', 'stats', 'parser_trace',
    'vdbe_trace', 'vdbe_debug', 'sql_trace', 'schema_version',
]
PRAGMA_VALUES = ['=', '=0', '=1', '=-1', '=on', '=off', '=memory', '=wal', '=delete', '=truncate',
                 '=persist', '=normal', '=full', '=extra', '=exclusive', '=10000']


def sandbox_lists():
    """The names in server/sqlite/sandbox.cpp's std::set lists (allowed
    functions, pragmas that report, pragmas that set), so that the
    dictionary follows what the authorizer decides on."""
    path = os.path.join(HERE, '..', 'server', 'sqlite', 'sandbox.cpp')
    with open(path) as f:
        src = f.read()
    names = []
    for body in re.findall(r'static const std::set<std::string> \w+ = \{(.*?)\};', src, re.S):
        names += re.findall(r'"((?:[^"\\]|\\.)*)"', body)
    if len(names) < 50:
        raise SystemExit('mkcorpus: found only %d names in %s' % (len(names), path))
    return names


def dict_entry(text):
    """text (one byte a character) as a quoted libFuzzer dictionary entry."""
    out = ''
    for b in text.encode('latin-1'):
        if b in (0x22, 0x5c) or b < 0x20 or b > 0x7e:
            out += '\\x%02x' % b
        else:
            out += chr(b)
    return '"%s"' % out


def gate_dict():
    """The dictionary of the gate target: the request codes, then SQL
    words, the names the authorizer knows and the dangerous ones."""
    entries = ['%d:' % code for code in range(1, 11)]
    # The upper bytes of a short packet's length, and a length of -1.
    entries += ['root\n', '\n', '\x00\x00\x00', '\xff\xff\xff\xff', '2:fuzzdb\n']
    entries += SQL_WORDS + SQL_PHRASES
    names = sandbox_lists() + DANGEROUS_FUNCTIONS + DANGEROUS_PRAGMAS
    entries += names
    entries += [n + '(' for n in names if re.fullmatch(r'\w+', n)]
    entries += ['pragma ' + n for n in DANGEROUS_PRAGMAS] + PRAGMA_VALUES
    seen = set()
    lines = ['# The dictionary of fuzz_gate, written by fuzz/mkcorpus.py: do not edit.']
    for e in entries:
        if e not in seen:
            seen.add(e)
            lines.append(dict_entry(e))
    return '\n'.join(lines) + '\n'


def write(target, seeds):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), 'wb') as f:
            f.write(data)


def main():
    write('client', client_corpus())
    write('gate', gate_corpus())
    write('wire', wire_corpus())
    with open(os.path.join(HERE, 'gate.dict'), 'w') as f:
        f.write(gate_dict())
    return 0


if __name__ == '__main__':
    sys.exit(main())
