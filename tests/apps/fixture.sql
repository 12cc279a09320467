create table people (id int not null primary key, name char(20), note char(20));
insert into people values (1, 'Ann', NULL);
insert into people values (2, 'Bob', '');
insert into people values (3, 'Cy', 'x');
create table big (n int not null primary key, label char(12));
with recursive c(x) as (select 1 union all select x + 1 from c where x < 3000) insert into big select x, 'row ' || x from c;
