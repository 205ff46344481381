#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus (fuzz/corpus/): one short run of host
actions per file, in the byte format that ring_fuzz.cpp decodes. Run it
again after a change to that format. What the fuzzer found lies beside
these seeds as it was minimised, in files named finding_*."""
import os
import struct
import sys

KINDS = {2: 0, 3: 1, 4: 2, 6: 3, 8: 4, 12: 5, 16: 6}
PROBE = 7


def u16(v): return struct.pack('<H', v & 0xffff)
def u32(v): return struct.pack('<I', v & 0xffffffff)
def f32(v): return struct.pack('<f', v)


def create(slot, kind, habits=0, plugs=(), index=None, type_=None, callback=True):
    how = (0x80 if index is not None else 0) | (0x40 if type_ is not None else 0) | \
        (0 if callback else 0x20)
    out = bytes([0, slot, kind, how])
    if index is not None: out += u32(index)
    if type_ is not None: out += u32(type_)
    out += u32(habits) + bytes([len(plugs)])
    for plug in plugs: out += bytes(plug)
    return out


def open_(slot, count_byte): return bytes([1, slot, count_byte])


def dispatch(slot, opcode, index=0, value=0, record=True, opt=0.0, filler=0xa5a5a5a5):
    op = bytes([opcode]) if 0 <= opcode < 16 else bytes([0xf0]) + u32(opcode)
    return bytes([2, slot]) + op + bytes([index]) + u32(value) + bytes([1 if record else 0]) + \
        f32(opt) + u32(filler)


def process(slot, start, count, block_start=0, mode=0, path=0, layout=(), seed=1):
    out = bytes([3, slot]) + u16(start)
    out += bytes([0x80 | (-count & 0x7f)]) if count < 0 else bytes([0]) + u16(count)
    out += u32(block_start) + bytes([mode, path, len(layout)])
    for pin in layout: out += bytes(pin)
    return out + u32(seed)


def state(slot, pin, st, time=0, offset=0, seed=2):
    return bytes([4, slot, pin, st]) + u32(time) + u16(offset) + u32(seed)


def event(slot, type_byte, first=0, second=0, word=0, time=0, offset=0, seed=3):
    return bytes([5, slot, type_byte]) + u32(first) + u32(second) + u32(word) + u32(time) + \
        u16(offset) + u32(seed)


def queued(slot, offset=0, seed=4): return bytes([6, slot]) + u16(offset) + u32(seed)
def close(slot): return bytes([7, slot])
def connected(slot, answer): return bytes([8, slot]) + u32(answer)


def properties(kind, index=None, record=True, filler=0x5a5a5a5a):
    out = bytes([9, 0, kind, 1 if index is not None else 0])
    if index is not None: out += u32(index)
    return out + bytes([0 if record else 0xff]) + u32(filler)


def build_seed(n):
    k = KINDS[n]
    s = create(0, k) + open_(0, n + 1)
    s += process(0, 3, 200, block_start=0xfffffff0, seed=n)
    for path in range(1, 5):
        s += process(0, path, 61 + path, path=path, seed=n * 10 + path)
    for pin in range(n):
        s += state(0, pin, pin % 3, time=1000 + pin, offset=pin * 3, seed=pin)
    s += state(0, 0, 1, time=5, offset=5) + state(0, n, 2, time=6, offset=6)
    s += event(0, 0) + event(0, 200, 7, 9, 11, time=12, offset=2)
    s += dispatch(0, 13) + dispatch(0, 6, index=n) + dispatch(0, 8, index=3)
    s += process(0, 0, -5) + process(0, 10, 0)
    return s + close(0)


def seeds():
    out = {}
    for n in KINDS:
        out['build_%d' % n] = build_seed(n)
    # Outputs on an input's very storage, shifted against one, flush against
    # the page after the buffers, under every MXCSR mode, on every path.
    s = create(1, KINDS[4]) + open_(1, 5)
    layouts = [
        [(0, 0, 0)] * 4 + [(1, 0, 0)],      # output is input A
        [(0, 0, 0)] * 4 + [(2, 2, 3)],      # output is input C, 3 samples on
        [(0, 0, 0)] * 4 + [(2, 1, 0xfd)],   # output is input B, 3 samples back
        [(3, 0, 0)] * 5,                    # everything flush at the page
        [(3, 0, 0)] + [(1, 0, 0)] * 4,      # all on one buffer
    ]
    for i, layout in enumerate(layouts):
        for path in range(5):
            s += process(1, i, 37 + i * 11, mode=path * 3, path=path, layout=layout, seed=i * 5 + path)
    out['overlap_and_modes'] = s + close(1)
    # The probe with every habit, repeatable plugs and delayed calls handed back.
    plugs = [(0, 6, 0), (2, 3, 32 | 4), (0, 6, 32 | 4 | 8), (1, 6, 32 | 1 | 64)]
    s = create(2, PROBE, habits=0x000300ff, plugs=plugs) + open_(2, 7)
    s += process(2, 0, 16) + state(2, 0, 1, time=100) + state(2, 3, 2, time=101)
    s += state(2, 4, 0, time=102, offset=4)
    s += b''.join(queued(2, offset=i) for i in range(8))
    s += state(2, 1, 2, time=0xffffffff) + queued(2) + queued(2)
    s += dispatch(2, 6, index=2) + dispatch(2, 12, index=1, value=7) + dispatch(2, 8, index=2)
    out['probe_delayed_calls'] = s + close(2)
    # Probe plugs of every data type without a variable of their own.
    plugs = [(0, t + 1, 64) for t in (0, 1, 4, 5, 6, 7, 8, 9)] + [(0, 0, 64)]
    s = create(1, PROBE, habits=0x3, plugs=plugs) + open_(1, 9)
    for pin in range(9):
        s += state(1, pin, 2, time=pin)
    out['probe_plug_types'] = s + close(1)
    # Pin counts no host should answer, a second open, events before open.
    s = b''
    for slot, count_byte in enumerate([208, 209, 210, 211]):
        s += create(slot, KINDS[3]) + state(slot, 0, 2) + open_(slot, count_byte)
        s += state(slot, 0, 2) + state(slot, 3, 1) + process(slot, 0, 32)
        s += open_(slot, 4) + state(slot, 2, 1) + close(slot)
    s += create(0, KINDS[2]) + open_(0, 1) + open_(0, 3) + state(0, 0, 2) + state(0, 2, 2)
    s += create(1, KINDS[16]) + open_(1, 25) + state(1, 20, 2) + state(1, 16, 1) + process(1, 2, 50)
    out['hostile_pin_counts'] = s + close(0) + close(1)
    # Both exports with indexes, types and records a host should not pass.
    s = b''
    for kind in range(7):
        s += properties(kind) + properties(kind, index=1) + properties(kind, record=False)
    s += create(0, KINDS[6], index=1) + create(0, KINDS[6], type_=2) + create(0, PROBE, index=0xffffffff)
    out['exports'] = s
    # Every dispatcher opcode, negative and large ones too, with and without a record.
    s = create(3, KINDS[12]) + create(2, PROBE, plugs=[(0, 6, 32 | 16)])
    for slot in (3, 2):
        for opcode in list(range(2, 16)) + [-1, 1000, 0x7fffffff]:
            s += dispatch(slot, opcode, index=opcode % 20, value=opcode, record=opcode % 2 == 0,
                          opt=48000.0)
        s += dispatch(slot, 6, index=0xff) + dispatch(slot, 6, index=200, record=False)
        s += dispatch(slot, 0) + dispatch(slot, 13) + connected(slot, 0xffffffff)
    out['dispatcher_opcodes'] = s + dispatch(3, 1) + close(2)
    # The 2-input build's state rule: B at 1 holds the output, B at 0 does not.
    s = create(0, KINDS[2]) + open_(0, 3)
    for seed in range(12):
        s += state(0, seed % 2, seed % 3, time=seed * 7, offset=seed * 13, seed=seed)
    out['two_input_states'] = s + close(0)
    # Instances made with a null host callback: no pins, yet they process.
    s = create(0, KINDS[3], callback=False) + create(1, PROBE, habits=0xff, plugs=[(0, 6, 0)],
                                                     callback=False)
    for slot in (0, 1):
        s += open_(slot, 4) + process(slot, 1, 20) + state(slot, 0, 2) + dispatch(slot, 13)
    out['without_callback'] = s + close(0) + close(1)
    return out


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'corpus')
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(directory, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
