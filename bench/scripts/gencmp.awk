# Writes the tables of the side-by-side cases: tp, ROWS rows for the point
# selects, and ti, empty, for the inserts.  Both have the same shape on
# every server (int primary key, int, varchar(20), double).  Output: the
# DDL alone (file DDL, for the peers), the DDL with the rows as statements
# (file SQL, for msqlgate's seeding) and the rows tab-separated (file TSV,
# for the peers' bulk loaders).
BEGIN {
    for (tab = 0; tab < 2; tab++) {
	ddl = sprintf("CREATE TABLE %s (id int not null primary key, n int not null, t varchar(20) not null, r double precision not null);", tab ? "ti" : "tp")
	print ddl > DDL
	print ddl > SQL
    }
    for (i = 0; i < ROWS; i++) {
	t = sprintf("point-%012d", i)
	r = sprintf("%.2f", i * 0.25 + 0.5)
	printf "INSERT INTO tp VALUES (%d, %d, '%s', %s);\n", i, (i * 7) % 1000, t, r > SQL
	printf "%d\t%d\t%s\t%s\n", i, (i * 7) % 1000, t, r > TSV
    }
}
