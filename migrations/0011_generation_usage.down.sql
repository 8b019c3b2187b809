DROP TABLE IF EXISTS generation_usage;
