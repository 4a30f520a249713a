-- Benchmark data for many organisations: :orgs organisations, each with
-- :jobs due recurring jobs (a quarter of them quarterly) and one one-time
-- engagement-letter group with two due milestones, so :jobs + 2 invoices are
-- due per organisation; as many recurring jobs again that are not due (in the
-- future, locked or paused); and three sent or paid invoices of earlier
-- months for every recurring job. Organisation g (1-based) has the id
-- 0c0c0c0c-0000-4000-8000-<g as 12 hexadecimal digits>.
CREATE TEMPORARY TABLE bench_orgs AS
SELECT g, ('0c0c0c0c-0000-4000-8000-' || lpad(to_hex(g), 12, '0'))::uuid AS org_id
FROM generate_series(1, :orgs) g;

INSERT INTO jobs (org_id, client_id, title, billing_type, recurring_amount_cents, currency,
                  billing_cycle, agreed_fee_cents, is_locked, status, next_billing_on)
SELECT o.org_id, gen_random_uuid(), 'Retainer ' || j, 'recurring', 100000 + (j % 50) * 1000, 'INR',
       CASE WHEN j % 4 = 0 THEN 'Quarterly' ELSE 'Monthly' END, 60000000, false, 'active',
       current_date - ((o.g + j) % 20)
FROM bench_orgs o CROSS JOIN generate_series(1, :jobs) j;

-- Not due: in the future, locked, or paused.
INSERT INTO jobs (org_id, client_id, title, billing_type, recurring_amount_cents, currency,
                  billing_cycle, agreed_fee_cents, is_locked, status, next_billing_on)
SELECT o.org_id, gen_random_uuid(), 'Retainer (not due) ' || j, 'recurring', 150000, 'INR',
       'Monthly', 60000000, j % 3 = 1, CASE WHEN j % 3 = 2 THEN 'paused' ELSE 'active' END,
       current_date + 1 + j % 25
FROM bench_orgs o CROSS JOIN generate_series(1, :jobs) j;

-- One engagement billed by milestone per organisation: two of three milestones are due.
WITH engagement AS (
  INSERT INTO jobs (org_id, client_id, title, billing_type, currency, agreed_fee_cents, status)
  SELECT org_id, gen_random_uuid(), 'Engagement', 'one-time', 'INR', 9000000, 'active'
  FROM bench_orgs
  RETURNING id, org_id
)
INSERT INTO engagement_letter_billing_groups (org_id, job_id, name, services_json, milestones_json)
SELECT org_id, id, 'Statutory audit',
       '[{"service_key":"audit","service_title":"Audit","price_cents":6000000},'
       ' {"service_key":"tax","service_title":"Tax return","price_cents":2500000},'
       ' {"service_key":"travel","service_title":"Travel","price_cents":0}]',
       jsonb_build_array(
         jsonb_build_object('id', 'm1', 'label', 'Engagement signed', 'share', 30,
                            'due_date', to_char(current_date - 30, 'YYYY-MM-DD')),
         jsonb_build_object('id', 'm2', 'label', 'Fieldwork', 'share', 40,
                            'due_date', to_char(current_date - 1, 'YYYY-MM-DD')),
         jsonb_build_object('id', 'm3', 'label', 'Report', 'share', 30,
                            'due_date', to_char(current_date + 30, 'YYYY-MM-DD')))
FROM engagement;

-- History: three invoices per recurring job from earlier months.
INSERT INTO invoices (org_id, client_id, job_id, invoice_no, period, amount_cents, currency,
                      raised_on, status, billing_trigger, line_description, invoice_kind)
SELECT j.org_id, j.client_id, j.id, 'INV-H' || k || '-' || left(j.id::text, 8),
       to_char(current_date - 31 * k, 'YYYY-MM'), j.recurring_amount_cents, 'INR',
       current_date - 31 * k, (CASE WHEN k = 1 THEN 'sent' ELSE 'paid' END)::invoice_status,
       j.billing_cycle, 'Professional fees', 'periodic'
FROM jobs j CROSS JOIN generate_series(1, 3) k
WHERE j.billing_type = 'recurring';

VACUUM ANALYZE;
