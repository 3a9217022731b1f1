// SPDX-License-Identifier: MIT
// drel-check: a run's plan as one batch of rows, each with its role: the
// sender's run of a scenario, the reference's run of it, an explore block's
// case. Run side by side, then each row's result goes where its role says.
#include "check_batch.h"
#include "check_explore.h"
#include "check_grading.h"

#include <deque>

namespace {

// What a row of the batch is for.
enum check_row_role { CHECK_ROW_SENDER, CHECK_ROW_REFERENCE, CHECK_ROW_BLOCK_CASE };

struct check_row {
    check_row_role role = CHECK_ROW_SENDER;
    std::size_t of = 0;     // the scenario of a sender's or the reference's row, by its place in
                            // the chosen ones; a case's block, by its place in the blocks chosen
    std::size_t index = 0;  // a case's place among its block's
};

// The rows, their jobs and their results, index by index; the blocks'
// cases' scenarios, which their jobs point at.
struct check_batch {
    std::vector<check_row> rows;
    std::vector<check_job> jobs;
    std::vector<check_result> results;
    std::deque<check_scenario> scenarios;
};

void check_add_row(check_batch *b, const check_row &row, const check_job &job, const check_scenario &sc)
{
    b->rows.push_back(row);
    b->jobs.push_back(job);
    b->results.push_back(check_not_run(sc));
}

// Each scenario's job; with a reference, a pair of jobs on the same file,
// seeds and clock, whose order alternates, so that neither side always
// meets a machine the other left busier.
void check_add_scenarios(const check_batch_plan &p, check_batch *b)
{
    for (std::size_t k = 0; k < p.chosen.size(); k++) {
        std::size_t i = static_cast<std::size_t>(p.chosen[k]);
        check_job j = p.base;
        j.sc = &p.plan->scenarios[i];
        j.dir = p.dir + "/" + j.sc->name;
        j.keep = p.keep;
        j.file_seed = 0x5eed0000ULL + static_cast<std::uint64_t>(i);
        j.relay_seed = p.seed + static_cast<std::uint64_t>(j.sc->seed);
        j.clock = check_clock_of(j.relay_seed);
        check_job ref = j;
        ref.dir += ".ref";
        ref.svg = false;
        ref.sender = &p.reference;
        ref.sender_name = p.reference.empty() ? "" : p.reference[0].c_str();
        bool compared = !p.reference.empty();
        bool ref_first = compared && k % 2 == 1;
        for (int side = 0; side < (compared ? 2 : 1); side++) {
            bool is_ref = (side == 0) == ref_first;
            check_add_row(b, {is_ref ? CHECK_ROW_REFERENCE : CHECK_ROW_SENDER, k, 0}, is_ref ? ref : j, *j.sc);
        }
    }
}

// Then the blocks' cases, NAME-0 ... NAME-(N-1), as --explore names the
// same cases case-0 ....
void check_add_block_cases(const check_batch_plan &p, check_batch *b)
{
    for (std::size_t k = 0; k < p.blocks.size(); k++) {
        const check_explore_block &bl = p.plan->blocks[static_cast<std::size_t>(p.blocks[k])];
        for (std::size_t i = 0; i < p.block_cases[k].size(); i++) {
            b->scenarios.push_back(check_case_scenario(p.block_cases[k][i], bl.name + "-" + std::to_string(i)));
            const check_scenario &sc = b->scenarios.back();
            check_job j = check_case_job(p.base, sc, p.block_cases[k][i], p.dir, p.keep);
            j.timebase = check_block_timebase(bl, p.grading);
            check_add_row(b, {CHECK_ROW_BLOCK_CASE, k, i}, j, sc);
        }
    }
}

}  // namespace

void check_run_batch(const check_batch_plan &p, const check_jobs_options &jo, check_batch_output *out)
{
    check_batch b;
    check_add_scenarios(p, &b);
    check_add_block_cases(p, &b);
    check_run_jobs(&b.jobs, &b.results, p.run, jo);

    // Each result where its role says: a scenario's with the reference's
    // beside it, then each block's cases under the block's own row.
    std::vector<check_result> senders(p.chosen.size()), refs(p.chosen.size());
    std::vector<std::vector<check_result>> cases(p.blocks.size());
    for (std::size_t r = 0; r < b.rows.size(); r++) {
        const check_row &row = b.rows[r];
        switch (row.role) {
        case CHECK_ROW_SENDER: senders[row.of] = b.results[r]; break;
        case CHECK_ROW_REFERENCE: refs[row.of] = b.results[r]; break;
        case CHECK_ROW_BLOCK_CASE: cases[row.of].push_back(b.results[r]); break;
        }
    }
    out->results.clear();
    out->references.clear();
    for (std::size_t k = 0; k < p.chosen.size(); k++) {
        if (!p.reference.empty()) {
            check_compare(refs[k], &senders[k]);
            out->references.push_back(refs[k]);
        }
        check_grade(p.plan->scenarios[static_cast<std::size_t>(p.chosen[k])], p.grading, &senders[k]);
        out->results.push_back(senders[k]);
    }
    for (std::size_t k = 0; k < p.blocks.size(); k++) {
        const check_explore_block &bl = p.plan->blocks[static_cast<std::size_t>(p.blocks[k])];
        check_explore_options bo = check_block_exploration(bl, p.grading);
        for (std::size_t i = 0; i < cases[k].size(); i++)
            if (cases[k][i].setup != CHECK_SETUP_NOT_RUN)
                check_describe_case(&cases[k][i], p.block_cases[k][i], bo);
        out->results.push_back(check_grade_block(bl, p.grading, &cases[k]));
        out->results.insert(out->results.end(), cases[k].begin(), cases[k].end());
    }
}
