#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are valid exchanges (and a few plainly broken ones) built from
the message rules, so that the fuzzers start from inputs that reach deep
into the code.  Run it again after changing it; the files are committed.
"""
import os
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


def gate_corpus():
    def p(*texts):
        return b''.join(pkt(t) for t in texts)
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
    return 0


if __name__ == '__main__':
    sys.exit(main())
