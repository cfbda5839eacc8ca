# A model of a run's request gate against the bench's site that serves 5 requests in any second
# and answers 429 (Retry-After: 1) beyond that: 10 workers, a gate that lets at most 10 requests
# in flight with starts a pause apart (a request sleeping for its planned start counts), 50 ms per
# served response, 3 tries per chapter. It reproduces bench_e2e's run_300_at_5_per_second figures
# to the request, and answers in a second what a change to the gate would do.
#   python3 pace-model.py                 the gate as it is, and the variants below
import heapq
import random


def run(chapters=300, recovery=0.05, margin=1.05, compound=True, replan=False,
        count_refused=False, jitter=0.01, seed=1, latency=0.05, retry_after=1.0, tries=3,
        base=0.1, slowest=5.0, memory=60.0):
    """Returns (requests, refused, refused %, seconds to the last chapter, chapters failed).

    compound: a refusal doubles the current pause (as the gate does now), so a burst of refusals
      of requests sent at one pace doubles it once per refusal; otherwise the pause becomes at
      least twice the pace the refused request was sent at.
    replan: a refusal also moves the starts already promised to requests asleep in the gate.
    count_refused: the site's window holds refused requests too (a client that keeps knocking
      stays locked out); by default it holds the requests it served.
    """
    rnd = random.Random(seed)
    pause, next_start, in_flight = base, 0.0, 0
    refused_paces, window, waiting, planned, dropped = [], [], [], {}, set()
    requests = refused = failed = 0
    row, tries_of, end = 0, {}, 0.0
    events, seq = [], 0

    def push(at, kind, worker, pace=None):
        nonlocal seq
        seq += 1
        heapq.heappush(events, (at, seq, kind, worker, pace))
        return seq

    def floor_at(now):
        nonlocal refused_paces
        refused_paces = [(t, p) for (t, p) in refused_paces if now - t <= memory]
        return min(max([base] + [p * margin for _, p in refused_paces]), slowest)

    def plan(worker, now):
        nonlocal next_start
        at = max(now, next_start)
        next_start = at + pause
        planned[worker] = (push(at + rnd.random() * jitter, 'send', worker, pause), at)

    def enter(worker, now):
        nonlocal in_flight
        if in_flight >= 10:
            waiting.append(worker)
            return
        in_flight += 1
        plan(worker, now)

    def next_row(worker, now):
        nonlocal row
        if row < chapters:
            row += 1
            tries_of[worker] = 1
            enter(worker, now)

    for worker in range(10):
        push(0.0, 'start', worker)
    while events:
        now, s, kind, worker, pace = heapq.heappop(events)
        if s in dropped:
            continue
        if kind == 'start':
            next_row(worker, now)
        elif kind == 'retry':
            enter(worker, now)
        elif kind == 'send':
            planned.pop(worker, None)
            requests += 1
            window[:] = [t for t in window if now - t < 1.0]
            over = len(window) >= 5
            if not over or count_refused:
                window.append(now)
            refused += over
            push(now + (0.001 if over else latency), 'refused' if over else 'ok', worker, pace)
        else:
            in_flight -= 1
            if kind == 'refused':
                refused_paces.append((now, pace))
                pause = min(max(pause, pace) * 2 if compound else max(pause, 2 * pace), slowest)
                next_start = max(next_start, now + pause)
                if replan and planned:
                    order = sorted(planned, key=lambda w: planned[w][1])
                    for w in order:
                        dropped.add(planned[w][0])
                    planned.clear()
                    next_start = now + pause
                    for w in order:
                        plan(w, now)
            else:
                pause = max(floor_at(now), pause * (1 - recovery))
            if waiting:
                enter(waiting.pop(0), now)
            if kind == 'ok':
                end = now
                next_row(worker, now)
            else:
                tries_of[worker] += 1
                if tries_of[worker] > tries:
                    failed += 1
                    next_row(worker, now)
                else:
                    push(now + retry_after, 'retry', worker)
    return requests, refused, 100.0 * refused / requests, end, failed


if __name__ == '__main__':
    variants = [
        ('the gate as it is (recovery 5 %, margin 1.05)', {}),
        ('the same, site counting refused requests too', {'count_refused': True}),
        ('doubling from the refused request\'s own pace', {'compound': False}),
        ('  and margin 1.10', {'compound': False, 'margin': 1.10}),
        ('  and re-planning the starts already promised', {'compound': False, 'replan': True}),
    ]
    for name, settings in variants:
        runs = [run(seed=s, **settings) for s in range(5)]
        print(f'{name:50} refused {min(r[2] for r in runs):4.1f}-{max(r[2] for r in runs):4.1f} %'
              f'  last chapter at {min(r[3] for r in runs):5.1f}-{max(r[3] for r in runs):5.1f} s')
