// SPDX-License-Identifier: MIT
// drel-check: a case's run in virtual time. The receiver, the relay and the
// sender, each the real program, run under libdrel-vtime on one clock that
// jumps to the next event whenever all of them wait; what they leave is read
// as after a run on the real clock.
#include "check_run.h"

#include <algorithm>
#include <cstdio>

#include "vtime_run.h"

namespace {

// One program of the case as the runner starts it, in the case's directory.
vtime_process check_vtime_process(const check_case_desc &d, const check_program_desc &p, vt_role role)
{
    vtime_process v;
    v.name = p.role;
    v.argv = p.argv;
    v.dir = d.dir;
    v.env = p.env;
    v.out = d.dir + "/" + p.out;
    v.err = d.dir + "/" + p.err;
    v.role = role;
    return v;
}

// The case as the runner takes it: the receiver and the relay serve, the
// sender's end ends the run; a late receiver starts at the first datagram
// to its port; the limit is the sender's, from its start at time 0.
vtime_case check_vtime_case(const check_case_desc &d)
{
    vtime_case c;
    bool late = false;
    for (check_step step : d.order)
        late = late || step == CHECK_AWAIT_FIRST;
    vtime_process receiver = check_vtime_process(d, d.receiver, VT_SERVICE);
    if (late)
        receiver.start_port = d.held_port;
    c.procs.push_back(receiver);
    if (!d.relay.argv.empty())
        c.procs.push_back(check_vtime_process(d, d.relay, VT_SERVICE));
    vtime_process sender = check_vtime_process(d, d.sender, VT_MAIN);
    sender.record = d.keep;
    c.procs.push_back(sender);
    c.net.limit_ns = static_cast<std::int64_t>(d.limit_s * 1e9);
    c.library = d.vtime;
    c.epoch_s = d.epoch;
    c.watchdog_s = d.watchdog_s;
    return c;
}

}  // namespace

void check_run_virtual(const check_case_desc &d, check_run_output *out)
{
    if (d.vtime.empty()) {
        out->setup = CHECK_SETUP_FAILED;
        out->setup_error = "libdrel-vtime.so not found (set DREL_VTIME_LIB)";
        return;
    }
    vtime_case c = check_vtime_case(d);
    for (const vtime_process &p : c.procs) {
        check_spawn_args a;
        a.argv = p.argv;
        a.env = p.env;
        check_note(d, p.name.c_str(), a);
    }
    vtime_result r;
    vtime_run(c, &r);
    out->exit.limit_s = d.limit_s;
    out->exit.size = d.size;
    if (r.rc != 0) {
        // What cannot be simulated is so on every run: the sender's set-up,
        // never its fault.
        out->setup = r.rc == 2 ? CHECK_SETUP_SENDER : CHECK_SETUP_FAILED;
        out->setup_error = r.error;
        return;
    }
    const vtime_proc_result &receiver = r.procs.front();
    const vtime_proc_result &sender = r.procs.back();
    check_trace_reader rd;
    rd.path = d.dir + "/receiver.trace";
    trace_log log;
    rd.log = d.svg ? &log : nullptr;
    check_follow(&rd, &out->trace, true);
    // The trace's time 0 is the receiver's start; the sender's is 0.
    std::int64_t origin_ns = receiver.start_ns > 0 ? receiver.start_ns : 0;
    check_exit *ex = &out->exit;
    switch (r.end) {
    case VT_END_DONE:
        ex->exited = true;
        ex->signaled = !sender.exited;
        ex->code = sender.exited ? sender.code : sender.signal;
        ex->fin_answered = out->trace.fin_accepted;
        out->seconds = static_cast<double>(sender.end_ns) / 1e9;
        break;
    case VT_END_STALL:
    case VT_END_LIMIT:
    case VT_END_NONE:
    case VT_END_REFUSED: {
        out->seconds = d.limit_s;
        std::int64_t ticks = out->trace.progress_ticks;
        double moved = ticks < 0 ? -1
                                 : static_cast<double>(origin_ns) / 1e9 +
                                       static_cast<double>(ticks) / DREL_TICKS_PER_SECOND;
        ex->quiet_s = moved < 0 ? -1 : std::max(0.0, d.limit_s - moved);
        // Its time ran to the limit, as on the real clock; a stall is only
        // known sooner.
        if (r.end == VT_END_STALL)
            ex->stall_s = static_cast<double>(r.end_ns) / 1e9;
        break;
    }
    }
    out->output = check_compare_files((d.dir + "/file").c_str(), (d.dir + "/outputFile").c_str());
    if (!d.relay.argv.empty())
        out->acks_dropped = check_relay_acks_dropped((d.dir + "/relay.trace").c_str());
    if (d.keep) {
        std::string why;
        if (vtime_write_inputs(d.dir + "/sender.inputs", r.inputs, &why) != 0)
            std::fprintf(stderr, "drel-check: %s\n", why.c_str());
    }
    if (d.svg && !rd.log_dropped && !rd.failed)
        out->svg = check_run_svg(log, out->trace, d.name + ": the receiver's trace");
}
