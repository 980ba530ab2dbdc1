# The sides of bench/zarnlicences_c/run, run by zarn-get: each prints
# BENCH_SECONDS=<s> on stderr for the work alone when the row times the inside.
import json
import sys
import time

import zarnlicences as z

mode = sys.argv[1]


def report(seconds):
    sys.stderr.write('BENCH_SECONDS=%.6f\n' % seconds)


if mode == 'wget':
    url, hashhexa, target, calls_file = sys.argv[2:6]
    calls = [0]

    def progress(received, total, speed, url):
        calls[0] += 1

    start = time.monotonic()
    if z.zarnwget(url, target, hashhexa=hashhexa, progress_callback=progress) is None:
        sys.exit('zarnwget failed')
    with open(calls_file, 'w') as f:
        f.write('%d %.3f\n' % (calls[0], time.monotonic() - start))

elif mode == 'results':
    what, side = sys.argv[2:4]
    rows = [{'id': i, 'name': 'package-%d' % i, 'version': '1.%d.0' % (i % 97), 'size': i * 1024,
             'ratio': i / 7.0, 'installed': i % 2 == 0, 'section': 'base', 'maturity': 'PROD',
             'locale': 'en', 'description': 'Row %d of the results form' % i} for i in range(100000)]
    dumps, loads = (z.jsonresultsdumps, z.jsonresultsloads) if side == 'ours' else (json.dumps, json.loads)
    if what == 'dumps':
        start = time.perf_counter()
        text = dumps(rows)
        report(time.perf_counter() - start)
        if loads(text) != rows:
            sys.exit('the dump does not read back')
    else:
        text = dumps(rows)
        start = time.perf_counter()
        back = loads(text)
        report(time.perf_counter() - start)
        if back != rows:
            sys.exit('the load differs')

elif mode == 'unzip':
    z.unzip(sys.argv[2], sys.argv[3])

elif mode == 'evaluate':
    side = sys.argv[2]
    fn = z.evaluate if side == 'ours' else eval
    start = time.perf_counter()
    for _ in range(100000):
        r = fn('x*2+1', {'x': 3})
    report(time.perf_counter() - start)
    print(r)
else:
    sys.exit('unknown side ' + mode)
