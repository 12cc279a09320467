-- A small sample database for trying the shell against msqlgate.
CREATE TABLE staff (
    id      int not null primary key,
    name    char(40) not null,
    dept    char(20),
    salary  real
);
INSERT INTO staff VALUES (1, 'Ada Moreno', 'research', 5200.0);
INSERT INTO staff VALUES (2, 'Bo Lindqvist', 'sales', 4100.5);
INSERT INTO staff VALUES (3, 'Chidi Okafor', 'research', 4950.0);
INSERT INTO staff VALUES (4, 'Dana Petrov', NULL, NULL);

CREATE TABLE dept (
    name    char(20) not null primary key,
    floor   int
);
INSERT INTO dept VALUES ('research', 3);
INSERT INTO dept VALUES ('sales', 1);
