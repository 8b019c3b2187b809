DROP FUNCTION IF EXISTS take_rate_limit_token(text, uuid, text[], float8, int, float8, int);
