// Bare C++ DuckDB doing what one checkpoint does, for comparison with the op:
// open a fresh file, one transaction with both CREATEs, N rows through the
// appender and the pipeline_state row, commit, close. Prints seconds per run.
//
//   checkpoint_baseline <db path> <rows> <rows|chunks>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "duckdb.hpp"

namespace {

// Takes the result over and ends the process with status 1 on an error, so a failed statement
// never leads on to the next one or to a printed time.
void must(duckdb::unique_ptr<duckdb::MaterializedQueryResult> result) {
    if (result->HasError()) {
        std::fprintf(stderr, "%s\n", result->GetError().c_str());
        std::exit(1);
    }
}

// Each Append fills the next column, so the calls must keep the table's order: idx, value,
// sample_id.
void append_rows(duckdb::Appender& appender, const std::vector<double>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        appender.BeginRow();
        appender.Append<int64_t>(static_cast<int64_t>(i));
        appender.Append<double>(values[i]);
        appender.Append<int64_t>(0);
        appender.EndRow();
    }
}

void append_chunks(duckdb::Appender& appender, const std::vector<double>& values) {
    duckdb::DataChunk chunk;
    // The types come from the appender, so the chunk fits the table; the typed pointers below
    // still rely on BIGINT, DOUBLE, BIGINT in that order.
    chunk.Initialize(duckdb::Allocator::DefaultAllocator(), appender.GetActiveTypes());
    for (size_t start = 0; start < values.size(); start += STANDARD_VECTOR_SIZE) {
        // The last chunk may be short: with 2048 rows to a vector, 5000 values go out as 2048,
        // 2048 and 904.
        const size_t count = std::min<size_t>(STANDARD_VECTOR_SIZE, values.size() - start);
        auto* idx = duckdb::FlatVector::GetData<int64_t>(chunk.data[0]);
        auto* value = duckdb::FlatVector::GetData<double>(chunk.data[1]);
        auto* sample = duckdb::FlatVector::GetData<int64_t>(chunk.data[2]);
        for (size_t i = 0; i < count; ++i) {
            idx[i] = static_cast<int64_t>(start + i);
            value[i] = values[start + i];
            sample[i] = 0;
        }
        // Writing through the raw pointers does not tell the chunk how many rows it holds; this
        // does.
        chunk.SetCardinality(count);
        appender.AppendDataChunk(chunk);
        // Empties the chunk for reuse, which is why the column pointers are fetched again on each
        // round.
        chunk.Reset();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <db path> <rows> <rows|chunks>\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const size_t n = std::strtoull(argv[2], nullptr, 10);
    // Any other third argument selects the row-by-row path.
    const bool chunks = std::string(argv[3]) == "chunks";
    std::vector<double> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = static_cast<double>(i) * 0.5;
    }

    // The input is built before the clock starts, and the block below ends before it is read
    // again, so closing the database is part of the time.
    const auto start = std::chrono::steady_clock::now();
    {
        duckdb::DuckDB db(path, nullptr);
        duckdb::Connection con(db);
        must(con.Query("BEGIN TRANSACTION"));
        must(con.Query(
            "CREATE TABLE IF NOT EXISTS data_bench_C (idx BIGINT, value DOUBLE, sample_id BIGINT);"));
        {
            duckdb::Appender appender(con, "data_bench_C");
            if (chunks) {
                append_chunks(appender, values);
            } else {
                append_rows(appender, values);
            }
            // Flushes the rows still buffered, which has to happen before the COMMIT below.
            appender.Close();
        }
        must(con.Query(
            "CREATE TABLE IF NOT EXISTS pipeline_state (  run_id       TEXT,  step         TEXT,  "
            "duckdb_path  TEXT,  data_table   TEXT,  payload_json TEXT);"));
        auto insert = con.Prepare(
            "INSERT INTO pipeline_state (run_id, step, duckdb_path, data_table, payload_json) "
            "VALUES (?, ?, ?, ?, ?);");
        duckdb::vector<duckdb::Value> params{
            duckdb::Value("bench"), duckdb::Value("C"), duckdb::Value(path),
            duckdb::Value("data_bench_C"), duckdb::Value("{\"run_id\": \"bench\"}")};
        // The false turns streaming off, so the insert has run in full when the error is checked.
        auto result = insert->Execute(params, false);
        if (result->HasError()) {
            std::fprintf(stderr, "%s\n", result->GetError().c_str());
            return 1;
        }
        must(con.Query("COMMIT"));
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    return 0;
}
