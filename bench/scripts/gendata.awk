# Writes the benchmark table, ROWS rows, in two forms: SQL statements for
# msqlgate's seeding (to the file SQL) and tab-separated lines with \N for
# NULL for the peers' bulk loaders (to the file TSV).  The values follow
# the rows of the client harness: int, char(32), real, char(16) with every
# 10th NULL.
BEGIN {
    print "CREATE TABLE bench (id int not null primary key, name char(32), score real, tag char(16));" > SQL
    for (i = 0; i < ROWS; i++) {
	name = substr(sprintf("customer %08d of the bench ", i), 1, 32)
	score = sprintf("%.2f", i * 0.25 + 0.5)
	tag = sprintf("tag-%06d", i % 997)
	null = (i % 10 == 0)
	printf "INSERT INTO bench VALUES (%d, '%s', %s, %s);\n", i, name, score, null ? "NULL" : "'" tag "'" > SQL
	printf "%d\t%s\t%s\t%s\n", i, name, score, null ? "\\N" : tag > TSV
    }
}
